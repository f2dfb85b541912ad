/*
 * Turns JSON text into a dynamic Value in one forward pass of recursive descent. ReadValue picks a
 * reader by the first byte, and the readers of objects and arrays call it again for what they
 * hold. They all share one cursor, p_, and one error_: a reader that fails sets error_, leaves p_
 * where the trouble is and returns false, and its callers pass the false up at once. Document
 * turns that into the Result, and Parse can then ask the same Reader for the offset.
 */
#include <fmt/format.h>

#include <charconv>
#include <cstring>

#include "json/json.h"
#include "json/utf8.h"

namespace marrick::json {

namespace {

// Deeper documents are refused rather than risk the stack of the thread reading them, and
// of every thread that later walks, copies, writes or frees the value (all recursive). 1000
// levels keep the deepest document well inside a 2 MiB thread stack (the least glibc gives
// a thread) with AddressSanitizer's larger frames; 10,000 overflowed an 8 MiB one there.
constexpr int kMaxDepth = 1000;

// A character as the error texts show it: 'a', '\n', '\x01'.
std::string QuoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      break;
  }
  // The parameter is unsigned so that bytes from 0x80 up fail this test and are shown in hex: 0xe4
  // gives '\xe4', not half of a UTF-8 sequence.
  if (c >= 0x20 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\x{:02x}'", c);
}

// U+FFFD stands in for what cannot be decoded, so malformed UTF-8 and lone surrogates do not fail
// the read.
constexpr uint32_t kReplacement = 0xFFFD;

// Reads one document and is then spent, since the cursor, the depth and the error are not reset.
// It keeps pointers into the text, which must outlive it.
class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Where reading stopped: after a failure, the offending byte (or the end).
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }

  Result<Value> Document() {
    SkipSpace();
    Value value;
    if (!ReadValue(value)) return Fail(std::move(error_));
    SkipSpace();
    // The cursor already stands on the first surplus byte here, so offset() points at it: for "1
    // 2" that is 2.
    if (p_ != end_) return Fail("there are bytes left after unmarshal");
    return value;
  }

 private:
  // Expects white space to be skipped already. The cursor stays on the first byte of the value,
  // which each reader consumes itself.
  bool ReadValue(Value& out) {
    if (p_ == end_) return Eof();
    switch (*p_) {
      case '{':
        return ReadObject(out);
      case '[':
        return ReadArray(out);
      case '"': {
        std::string s;
        if (!ReadString(s)) return false;
        out = Value(std::move(s));
        return true;
      }
      case 't':
        // The finished value is handed over along with the word but reaches out only once the
        // whole word has matched.
        return ReadLiteral("true", Value(true), out);
      case 'f':
        return ReadLiteral("false", Value(false), out);
      case 'n':
        return ReadLiteral("null", Value(), out);
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return ReadNumber(out);
        return Invalid("looking for beginning of value");
    }
  }

  bool ReadObject(Value& out) {
    // The check comes before the bracket is consumed, so a refusal is placed at the bracket that
    // is one level too many. The depth is lowered again only on success; a failure ends the whole
    // read, so the count no longer matters.
    if (++depth_ > kMaxDepth) return TooDeep();
    ++p_;  // '{'
    std::vector<Object::Member> members;
    SkipSpace();
    // The empty object is handled before the loop because the loop demands a key on each turn.
    // That is also what refuses a trailing comma: in {"a":1,} the key test meets '}'.
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      --depth_;
      out = Value(Object());
      return true;
    }
    for (;;) {
      SkipSpace();
      // Invalid reads the byte under the cursor for its text, so the end of the input must be
      // ruled out before each test that may call it.
      if (p_ == end_) return Eof();
      if (*p_ != '"') return Invalid("looking for beginning of object key string");
      std::string name;
      if (!ReadString(name)) return false;
      SkipSpace();
      if (p_ == end_) return Eof();
      if (*p_ != ':') return Invalid("after object key");
      ++p_;
      SkipSpace();
      Value value;
      if (!ReadValue(value)) return false;
      members.emplace_back(std::move(name), std::move(value));
      SkipSpace();
      if (p_ == end_) return Eof();
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        break;
      }
      return Invalid("after object key:value pair");
    }
    --depth_;
    // Members are gathered in the order of the text and handed over together, which leaves the
    // ordering by name to FromUnsorted instead of one insertion per member.
    out = Value(Object::FromUnsorted(std::move(members)));
    return true;
  }

  bool ReadArray(Value& out) {
    if (++depth_ > kMaxDepth) return TooDeep();
    ++p_;  // '['
    Array elements;
    SkipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      --depth_;
      out = Value(std::move(elements));
      return true;
    }
    for (;;) {
      SkipSpace();
      // The element is added first and then read in place. The reference stays valid during the
      // recursion because nested arrays fill vectors of their own.
      elements.emplace_back();
      // After a comma a value must follow, so [1,] fails here on the ']' as a byte that begins no
      // value.
      if (!ReadValue(elements.back())) return false;
      SkipSpace();
      if (p_ == end_) return Eof();
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        break;
      }
      return Invalid("after array element");
    }
    --depth_;
    out = Value(std::move(elements));
    return true;
  }

  bool ReadLiteral(std::string_view word, Value value, Value& out) {
    for (char c : word) {
      if (p_ == end_) return Eof();
      // The cursor moves letter by letter, so for "trux" the error names 'x' and the offset is 3.
      // The end of the text inside a word counts as an early end.
      if (*p_ != c) return Invalid("in literal " + std::string(word) + " (expecting '" + c + "')");
      ++p_;
    }
    out = std::move(value);
    return true;
  }

  // Reads a number by the JSON grammar. An integer literal that fits in 64 bits keeps its
  // exact value; every other number is read as the nearest double.
  bool ReadNumber(Value& out) {
    // The grammar is checked by hand first and the digits are converted afterwards from start to
    // p_, because from_chars accepts forms that JSON does not have, such as "inf" or "1.".
    const char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
      if (p_ == end_) return Eof();
    }
    // A leading zero ends the integer part. For "01" the number read is 0, and the caller then
    // stumbles over the 1.
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return Invalid("in numeric literal");
    }
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ == end_) return Eof();
      if (!(*p_ >= '0' && *p_ <= '9')) return Invalid("after decimal point in numeric literal");
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return Eof();
      if (!(*p_ >= '0' && *p_ <= '9')) return Invalid("in exponent of numeric literal");
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    // "-0" is left to the double path, as an integer would lose its sign.
    if (integer && !(negative && p_ - start == 2 && start[1] == '0')) {
      const char* digits = start + (negative ? 1 : 0);
      uint64_t magnitude = 0;
      auto [ptr, ec] = std::from_chars(digits, p_, magnitude);
      // Out of range is no error at this point: 18446744073709551615 is kept exactly, while
      // 18446744073709551616 falls through and becomes a double.
      if (ec == std::errc() && ptr == p_) {
        if (!negative) {
          out = Value(magnitude);
          return true;
        }
        // The limit is 2^63, one more than INT64_MAX, so that the lowest int64 is accepted.
        // Negating in unsigned arithmetic avoids the overflow that negating a signed value would
        // have there: 0 - 2^63 is 2^63 again, which converts to INT64_MIN.
        if (magnitude <= static_cast<uint64_t>(INT64_MAX) + 1) {
          out = Value(static_cast<int64_t>(0 - magnitude));
          return true;
        }
      }
    }
    double d = 0;
    auto [ptr, ec] = std::from_chars(start, p_, d);
    if (ec == std::errc::result_out_of_range) {
      // Too large for a double: the reader of a double sees infinity, which no JSON
      // writer could produce again, so the number is refused.
      error_ = Error(fmt::format("cannot unmarshal number {} into a 64-bit float",
                                 std::string_view(start, p_ - start)));
      p_ = start;  // the error's place is the number's
      return false;
    }
    out = Value(d);
    return true;
  }

  bool ReadString(std::string& out) {
    // The caller has seen the opening quote. Decoded text is appended to out, and on failure out
    // keeps what was read so far.
    ++p_;  // opening quote
    for (;;) {
      // Copy the longest run of bytes that need no attention.
      const char* run = p_;
      while (p_ != end_) {
        // The conversion to unsigned matters where char is signed: bytes from 0x80 up would be
        // negative and be taken for control characters.
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      out.append(run, p_ - run);
      if (p_ == end_) return Eof();
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!ReadEscape(out)) return false;
      } else if (c < 0x20) {
        // A raw control character, such as a line break inside the quotes, is refused; it has to
        // be written as an escape.
        return Invalid("in string literal");
      } else {
        ReadUtf8(out);
      }
    }
  }

  bool ReadEscape(std::string& out) {
    ++p_;  // backslash
    if (p_ == end_) return Eof();
    char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out.push_back(c);
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        // The cursor has already passed the letter, so it steps back to let Invalid show that
        // letter and place the error on it.
        --p_;
        return Invalid("in string escape code");
    }
    uint32_t cp = 0;
    if (!ReadHex4(cp)) return false;
    if (cp >= 0xD800 && cp < 0xDC00) {
      // A high surrogate pairs with a following \uDC00-\uDFFF; alone it is replaced.
      if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
        const char* save = p_;
        p_ += 2;
        uint32_t low = 0;
        if (!ReadHex4(low)) return false;
        if (low >= 0xDC00 && low < 0xE000) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else {
          p_ = save;
          cp = kReplacement;
        }
      } else {
        cp = kReplacement;
      }
    } else if (cp >= 0xDC00 && cp < 0xE000) {
      // A low surrogate that no high one precedes has no meaning alone.
      cp = kReplacement;
    }
    AppendUtf8(cp, out);
    return true;
  }

  // Reads exactly four digits and shifts them into cp, which the caller must have set to 0: 0041
  // gives 0, 0, 4, then 4 * 16 + 1 = 65.
  bool ReadHex4(uint32_t& cp) {
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return Eof();
      char c = *p_;
      uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return Invalid("in \\u hexadecimal character escape");
      }
      cp = cp * 16 + digit;
      ++p_;
    }
    return true;
  }

  // Copies one UTF-8 sequence, or U+FFFD for a byte that does not begin a valid one.
  void ReadUtf8(std::string& out) {
    const CodePoint cp = DecodeUtf8(std::string_view(p_, end_ - p_));
    if (cp.length == 0) {
      AppendUtf8(kReplacement, out);
      // Just one byte is skipped, so decoding resumes at the next one and a valid character after
      // a bad byte is not lost.
      ++p_;
    } else {
      out.append(p_, cp.length);
      p_ += cp.length;
    }
  }

  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool Eof() {
    error_ = Error("unexpected end of JSON input");
    return false;
  }
  // Needs p_ before end_, since it reads the byte there.
  bool Invalid(std::string_view context) {
    error_ = Error(fmt::format("invalid character {} {}", QuoteChar(*p_), context));
    return false;
  }
  bool TooDeep() {
    error_ = Error("exceeded max depth");
    return false;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  Error error_{""};
};

}  // namespace

Result<Value> Parse(std::string_view text) {
  return Reader(text).Document();
}

Result<Value> Parse(std::string_view text, size_t* error_offset) {
  Reader reader(text);
  auto value = reader.Document();
  // *error_offset is written on failure alone; after a success it holds whatever the caller put
  // there.
  if (!value) *error_offset = reader.offset();
  return value;
}

}  // namespace marrick::json

/*
 * Decodes the bytes of a server into Reply values with the hiredis parser, while limiting how
 * large an array the server may announce. Feed appends bytes as they arrive, and Next takes out
 * one complete reply at a time. The limit sits in a replaced createArray function, which notes the
 * refused count in a thread-local for ReaderError to report.
 */
#include "redis/reply_reader.h"

#include <hiredis/hiredis.h>

#include <fmt/format.h>

#include <new>

namespace marrick::redis {
namespace {

// The announced count of the last array refused on this thread; a reader is used by one
// thread at a time, and hiredis lets the refusal through only as "Out of memory".
thread_local long long refused_elements = -1;

const redisReplyObjectFunctions& defaultFunctions() {
  // A short-lived reader is made just to get at the table; the pointer stays valid after the
  // reader is freed because the table is static.
  static const redisReplyObjectFunctions* defaults = [] {
    redisReader* r = redisReaderCreate();
    if (r == nullptr) throw std::bad_alloc();
    const redisReplyObjectFunctions* fn = r->fn;  // hiredis' static table
    redisReaderFree(r);
    return fn;
  }();
  return *defaults;
}

void* createBoundedArray(const redisReadTask* task, int elements) {
  if (elements > kMaxReplyElements) {
    refused_elements = elements;
    // A null return makes hiredis stop with an out-of-memory error before the elements are
    // allocated.
    return nullptr;
  }
  return defaultFunctions().createArray(task, elements);
}

redisReplyObjectFunctions* boundedFunctions() {
  // Just createArray differs from the defaults, so replies are still built and freed by hiredis'
  // own functions. All readers share this one copy.
  static redisReplyObjectFunctions bounded = [] {
    redisReplyObjectFunctions fn = defaultFunctions();
    fn.createArray = createBoundedArray;
    return fn;
  }();
  return &bounded;
}

}  // namespace

void BoundReader(redisReader* reader) {
  reader->fn = boundedFunctions();
}

std::string ReaderError(const redisReader* reader) {
  if (reader->err == REDIS_ERR_OOM && refused_elements >= 0) {
    std::string text = fmt::format("reply array of {} elements refused: more than {}",
                                   refused_elements, kMaxReplyElements);
    // The count is used up here, so that a later, real out-of-memory error is not reported as a
    // refused array.
    refused_elements = -1;
    return text;
  }
  return reader->errstr;
}

Reply FromHiredis(const redisReply& r) {
  Reply reply;
  switch (r.type) {
    case REDIS_REPLY_STRING:
      reply.type = Reply::Type::kString;
      // Copying by length keeps zero bytes inside binary values.
      reply.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_STATUS:
      reply.type = Reply::Type::kStatus;
      reply.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_ERROR:
      reply.type = Reply::Type::kError;
      reply.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_INTEGER:
      reply.type = Reply::Type::kInteger;
      reply.integer = r.integer;
      break;
    case REDIS_REPLY_ARRAY:
      reply.type = Reply::Type::kArray;
      reply.elements.reserve(r.elements);
      // Nested arrays are copied recursively, so the result owns everything and the hiredis reply
      // can be freed afterwards.
      for (size_t i = 0; i < r.elements; ++i) reply.elements.push_back(FromHiredis(*r.element[i]));
      break;
    // Nil and the reply types not listed above both become kNil.
    default:
      reply.type = Reply::Type::kNil;
  }
  return reply;
}

ReplyReader::ReplyReader() : reader_(redisReaderCreate()) {
  if (reader_ == nullptr) throw std::bad_alloc();
  BoundReader(reader_);
}

ReplyReader::~ReplyReader() {
  redisReaderFree(reader_);
}

Status ReplyReader::Feed(std::string_view bytes) {
  if (redisReaderFeed(reader_, bytes.data(), bytes.size()) != REDIS_OK) {
    return Fail("redis: " + ReaderError(reader_), ErrorKind::kUnavailable);
  }
  return {};
}

Result<std::optional<Reply>> ReplyReader::Next() {
  void* raw = nullptr;
  // hiredis keeps an error in the reader, so once this fails, later calls of Feed and Next fail
  // too.
  if (redisReaderGetReply(reader_, &raw) != REDIS_OK) {
    return Fail("redis: " + ReaderError(reader_), ErrorKind::kUnavailable);
  }
  // Success without a reply means that the bytes so far end in the middle of one; the caller
  // should feed more and ask again.
  if (raw == nullptr) return std::optional<Reply>();
  Reply reply = FromHiredis(*static_cast<redisReply*>(raw));
  freeReplyObject(raw);
  return std::optional<Reply>(std::move(reply));
}

}  // namespace marrick::redis

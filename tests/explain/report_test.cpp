#include "explain/report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace marrick::explain {
namespace {

using flow::Notation;

TEST(FragmentTrace, TheFirstFailureEndsTheListAndTheBoundCutsIt) {
  FragmentTrace trace;
  trace.Evaluated(Notation::kVariable, "${a}", json::Value(5));
  trace.Failed(Notation::kVariable, "${b}", Error("变量值[b]不存在或格式不正确"));
  // The script whose variable failed fails with the same error: not listed again.
  trace.Failed(Notation::kScript, "{#${b}#}", Error("变量值[b]不存在或格式不正确"));
  trace.Evaluated(Notation::kVariable, "${c}", json::Value(1));
  auto entries = trace.Take();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(json::Marshal(entries[0]).value(), R"({"notation":"${}","text":"${a}","value":5})");
  EXPECT_EQ(
      json::Marshal(entries[1]).value(),
      R"({"notation":"${}","text":"${b}","value":null,"error":"变量值[b]不存在或格式不正确"})");
  EXPECT_FALSE(trace.cut());

  // "${a}" and "5" take 5 bytes of the 12; "{{x}}" and "\"12345\"" 12 more do not fit.
  FragmentTrace bounded(12);
  bounded.Evaluated(Notation::kVariable, "${a}", json::Value(5));
  bounded.Evaluated(Notation::kTemplate, "{{x}}", json::Value("12345"));
  bounded.Evaluated(Notation::kVariable, "${a}", json::Value(5));
  EXPECT_EQ(bounded.Take().size(), 1u);
  EXPECT_TRUE(bounded.cut());
}

TEST(Report, NumbersJsonCannotHoldAreShownAsText) {
  const double inf = std::numeric_limits<double>::infinity();
  json::Value value = json::Object{{"a", json::Array{std::nan(""), 1.5}}, {"b", -inf}, {"c", inf}};
  EXPECT_EQ(json::Marshal(Displayable(value)).value(),
            R"({"a":["NaN",1.5],"b":"-Inf","c":"+Inf"})");
}

}  // namespace
}  // namespace marrick::explain

// The alert rules (packaging/prometheus/alerts.yml) under promtool's unit tests, and the
// dashboard (packaging/grafana/marrick.json) and the alerts against a live scrape of a
// running marrick: promtool accepts the scrape, every panel's query, and names only metrics
// the scrape holds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <regex>
#include <set>

#include "json/json.h"
#include "marrick_process.h"
#include "metrics/scrape.h"
#include "packaging_files.h"
#include "redis/poll_until.h"

namespace marrick::packaging {
namespace {

using ::testing::IsEmpty;

// The metric names a PromQL expression selects: identifiers that are not functions,
// aggregations, keywords, label names (inside braces or by/without/on/ignoring/group_*
// lists), strings, durations or numbers.
std::set<std::string> MetricNames(std::string_view expr) {
  // A word is a metric only if it is not in this set and no parenthesis follows it. Functions such
  // as rate are told by their parenthesis, so they need no entry here; a new keyword or
  // aggregation that can stand without one does, or it would count as a metric.
  static const std::set<std::string, std::less<>> kKeywords = {
      "by", "without", "on", "ignoring", "group_left", "group_right", "offset", "bool", "and", "or",
      "unless", "inf", "nan", "Inf", "NaN", "atan2",
      // Aggregations, which may take their label list before their parentheses.
      "sum", "min", "max", "avg", "group", "stddev", "stdvar", "count", "count_values", "bottomk",
      "topk", "quantile"};
  static const std::set<std::string, std::less<>> kLabelLists = {
      "by", "without", "on", "ignoring", "group_left", "group_right"};
  std::set<std::string> names;
  auto is_start = [](char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':';
  };
  auto is_part = [&](char c) { return is_start(c) || std::isdigit(static_cast<unsigned char>(c)); };
  // Returns the index just after the closing character, starting from the index after the opening
  // one. Quoted strings on the way are passed over whole, escapes included, so a brace inside a
  // label value does not end a selector. Without a closing character the result lies past the end,
  // which stops the main loop.
  auto skip_to = [&](size_t i, char close) {
    while (i < expr.size() && expr[i] != close) {
      if (expr[i] == '"' || expr[i] == '\'' || expr[i] == '`') {
        const char quote = expr[i++];
        while (i < expr.size() && expr[i] != quote) i += expr[i] == '\\' ? 2 : 1;
      }
      ++i;
    }
    return i + 1;
  };
  size_t i = 0;
  // Each branch moves i forward by at least one character, so the scan ends on any input.
  while (i < expr.size()) {
    const char c = expr[i];
    if (c == '"' || c == '\'' || c == '`') {
      i = skip_to(i + 1, c);
    } else if (c == '{') {
      i = skip_to(i + 1, '}');
    } else if (c == '[') {
      i = skip_to(i + 1, ']');
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
      while (i < expr.size() && (is_part(expr[i]) || expr[i] == '.')) ++i;  // 0.99, 5m, 1e3
    } else if (is_start(c)) {
      const size_t start = i;
      while (i < expr.size() && is_part(expr[i])) ++i;
      const std::string word(expr.substr(start, i - start));
      // Spaces between a word and its parenthesis do not count: "by (le)" and "by(le)" are read
      // alike.
      size_t next = i;
      while (next < expr.size() && std::isspace(static_cast<unsigned char>(expr[next]))) ++next;
      const bool call = next < expr.size() && expr[next] == '(';
      // In "sum by (le, instance) (rate(a_bucket[5m]))" the list after by is jumped over, so le
      // and instance are not taken for metrics, and the scan goes on at the second parenthesis. A
      // group_left without a list is dropped as a keyword below.
      if (kLabelLists.contains(word) && call) {
        i = skip_to(next + 1, ')');
      } else if (!call && !kKeywords.contains(word)) {
        // A word before a parenthesis is dropped as a function, but i stays right behind it, so
        // its arguments are scanned too: rate(a_bucket) gives a_bucket.
        names.insert(word);
      }
    } else {
      ++i;
    }
  }
  return names;
}

TEST(PromqlNamesTest, FindsTheMetricsAnExpressionSelects) {
  // The label_replace case has its own raw string delimiter, since the expression itself holds a
  // parenthesis followed by a quote, which would end a plain raw string early.
  struct Case {
    std::string expr;
    std::set<std::string> names;
  } cases[] = {
      {R"(sum by (le, instance) (rate(a_bucket{instance=~"$i",le!="x"}[5m])) > 1)", {"a_bucket"}},
      {"(w + r) / max_jobs > 0.8", {"w", "r", "max_jobs"}},
      {"histogram_quantile(0.99, sum without (pod) (rate(h_bucket[1m] offset 5m)))", {"h_bucket"}},
      {R"(up{job="m"} == 0 and on (instance) group_left (x) other unless bool y)",
       {"up", "other", "y"}},
      {R"x(label_replace(m, "dst", "$1", "src", "(.*)"))x", {"m"}},
      {"1e3 * Inf", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(MetricNames(c.expr), c.names) << c.expr;
}

TEST(AlertsTest, PromtoolUnitTestsPass) {
  ASSERT_TRUE(HaveTool("promtool")) << "promtool is missing: run scripts/setup.sh";
  const CommandResult result =
      RunCommand("promtool test rules " + SourcePath("tests/packaging/alerts_test.yml"));
  // RunCommand joins standard error to the output, so a failure shows promtool's whole report.
  EXPECT_EQ(result.status, 0) << result.output;
}

TEST(AlertsTest, EveryAlertIsTestedFiringAndQuiet) {
  const YAML::Node rules = YAML::LoadFile(SourcePath("packaging/prometheus/alerts.yml"));
  const YAML::Node tests = YAML::LoadFile(SourcePath("tests/packaging/alerts_test.yml"));
  // One evaluation puts its alert into one of the sets: into fires when it expects at least one
  // alert, into quiet when it expects none. An alert has to be in both, so it needs at least two
  // evaluations.
  std::set<std::string> fires, quiet;
  for (const YAML::Node& test : tests["tests"]) {
    for (const YAML::Node& eval : test["alert_rule_test"]) {
      (eval["exp_alerts"].size() > 0 ? fires : quiet).insert(eval["alertname"].as<std::string>());
    }
  }
  size_t alerts = 0;
  for (const YAML::Node& group : rules["groups"]) {
    for (const YAML::Node& rule : group["rules"]) {
      // A rule without an alert name is a recording rule and has nothing to fire.
      if (!rule["alert"]) continue;
      ++alerts;
      const std::string name = rule["alert"].as<std::string>();
      EXPECT_TRUE(fires.contains(name)) << name << " is never shown to fire";
      EXPECT_TRUE(quiet.contains(name)) << name << " is never shown to stay quiet";
    }
  }
  // With no alerts found the loops above would check nothing and still pass.
  EXPECT_GT(alerts, 0u);
}

// The panels of a dashboard, those inside rows included.
void CollectPanels(const json::Value& panels, std::vector<const json::Object*>& out) {
  // Adds to out, depth first, so a row comes before the panels it holds. The pointers lead into
  // the parsed document, which must outlive them. Anything that is not an array adds nothing.
  if (!panels.IsArray()) return;
  for (const json::Value& panel : panels.AsArray()) {
    if (!panel.IsObject()) continue;
    out.push_back(&panel.AsObject());
    if (const json::Value* nested = panel.AsObject().Find("panels")) CollectPanels(*nested, out);
  }
}

// A panel query as Prometheus would receive it: Grafana's interval variables as durations,
// every other variable (the instance selection, "All" included) as a regex for anything.
std::string Substituted(std::string expr) {
  // Intervals are replaced before the other variables, because kVariables matches their names too
  // and would turn a range into [.*]. With this order x{instance=~"$instance"}[$__rate_interval]
  // becomes x{instance=~".*"}[5m].
  static const std::regex kIntervals(
      R"(\$__rate_interval|\$\{__rate_interval\}|\$__interval|\$__range)");
  static const std::regex kVariables(
      R"(\$\{[A-Za-z0-9_]+\}|\$[A-Za-z_][A-Za-z0-9_]*|\[\[[A-Za-z0-9_]+\]\])");
  expr = std::regex_replace(expr, kIntervals, "5m");
  return std::regex_replace(expr, kVariables, ".*");
}

// A marrick started once for the test program, with its admin listener.
class LiveScrapeTest : public ::testing::Test {
 protected:
  // Takes one scrape and stops the process before the first test runs; the tests then work on the
  // saved text alone. A failed assertion here returns early and can leave scrape_ null, which is
  // why each test checks it first.
  static void SetUpTestSuite() {
    shell::Backends& backends = shell::Backends::Get();
    ASSERT_TRUE(backends.redis);
    marrick_ = new shell::Marrick;
    // Port 0 lets the system pick a free port, so the real address has to be read from the log.
    marrick_->Write("app.yaml",
                    "Log: {Level: 4}\nAdmin: {Address: '127.0.0.1:0'}\n" + backends.Yaml("scrape"));
    marrick_->Start({"-c", "./app.yaml"});
    static const std::regex kAddress("管理接口监听地址：([0-9.]+:[0-9]+)");
    std::string address;
    // The log line comes some time after the start, hence the polling. The match points into text,
    // so text must be a named string that lives until the address is copied out.
    ASSERT_TRUE(testing::PollUntil([&] {
      std::smatch match;
      const std::string text = marrick_->Stderr();
      if (std::regex_search(text, match, kAddress)) address = match[1];
      return !address.empty();
    })) << marrick_->Stderr();
    auto reply = testing::Get(address, "/metrics");
    ASSERT_TRUE(reply && reply->status == 200);
    scrape_ = new std::string(reply->body);
    marrick_->Signal(SIGTERM);
    // The process must also end cleanly: an exit other than 0 fails the setup.
    ASSERT_EQ(marrick_->Wait(), 0);
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also works after a setup that stopped early.
    delete marrick_;
    delete scrape_;
  }

  // The metric names of the scrape's samples.
  static std::set<std::string> Scraped() {
    std::set<std::string> names;
    auto samples = testing::ParseExposition(*scrape_);
    EXPECT_TRUE(samples) << samples.error().text();
    // A scrape that does not parse has already failed the expectation above; the empty default
    // then lets the loop run over nothing.
    for (const auto& [series, value] : samples.value_or(testing::Samples{})) {
      // Cuts the labels off: x_bucket{le="1"} becomes x_bucket. Without a brace, find returns npos
      // and the whole name stays.
      names.insert(series.substr(0, series.find('{')));
    }
    return names;
  }

  static inline shell::Marrick* marrick_ = nullptr;
  static inline std::string* scrape_ = nullptr;
};

TEST_F(LiveScrapeTest, PromtoolCheckMetricsAcceptsTheScrape) {
  ASSERT_TRUE(HaveTool("promtool")) << "promtool is missing: run scripts/setup.sh";
  ASSERT_NE(scrape_, nullptr);
  // The process id keeps test programs that run at the same time from sharing a file.
  const std::string file =
      ::testing::TempDir() + "/marrick-scrape-" + std::to_string(getpid()) + ".txt";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // promtool reads it.
  std::ofstream(file) << *scrape_;
  const CommandResult result = RunCommand("promtool check metrics < " + file);
  std::filesystem::remove(file);
  EXPECT_EQ(result.status, 0) << result.output;
  // promtool may print remarks on metrics as well, so its silence is checked apart from its
  // status.
  EXPECT_EQ(result.output, "");
}

TEST_F(LiveScrapeTest, DashboardQueriesAreRulesPromtoolAcceptsAndNameScrapedMetrics) {
  ASSERT_TRUE(HaveTool("promtool")) << "promtool is missing: run scripts/setup.sh";
  ASSERT_NE(scrape_, nullptr);
  auto dashboard = json::Parse(ReadText(SourcePath("packaging/grafana/marrick.json")));
  ASSERT_TRUE(dashboard) << dashboard.error().text();
  std::vector<const json::Object*> panels;
  // The panels point into dashboard, which therefore has to stay alive and unchanged through the
  // loop below.
  CollectPanels(*dashboard->AsObject().Find("panels"), panels);
  ASSERT_FALSE(panels.empty());

  const std::set<std::string> scraped = Scraped();
  json::Array rules;
  for (size_t index = 0; index < panels.size(); ++index) {
    const json::Object* panel = panels[index];
    const std::string title = panel->Find("title")->AsString();
    // A row only groups panels and has no query; the panels inside it are in the list on their
    // own.
    if (panel->Find("type")->AsString() == "row") continue;
    const json::Value* targets = panel->Find("targets");
    ASSERT_TRUE(targets != nullptr && targets->IsArray() && !targets->AsArray().empty())
        << "panel \"" << title << "\" has no query";
    for (const json::Value& target : targets->AsArray()) {
      // The same substituted text is used for the name check and for the rule, since promtool
      // cannot parse Grafana's variables.
      const std::string expr = Substituted(target.AsObject().Find("expr")->AsString());
      for (const std::string& name : MetricNames(expr)) {
        EXPECT_TRUE(scraped.contains(name))
            << "panel \"" << title << "\" names " << name << ", which marrick does not serve";
      }
      json::Object rule;
      // The panel's position and the query's refId make up the record name, so queries of
      // different panels never share one. Rows count in the position too: a panel behind one row
      // at the top is panel_2.
      rule.Set("record", json::Value(fmt::format("marrick_dashboard:panel_{}_{}", index + 1,
                                                 target.AsObject().Find("refId")->AsString())));
      rule.Set("expr", json::Value(expr));
      rule.Set("labels", json::Value(json::Object{}));
      rules.push_back(json::Value(std::move(rule)));
    }
  }
  // A rule file holding every query: YAML is a superset of JSON.
  json::Object group;
  group.Set("name", json::Value("marrick-dashboard"));
  group.Set("rules", json::Value(std::move(rules)));
  json::Object file;
  file.Set("groups", json::Value(json::Array{json::Value(std::move(group))}));
  const std::string path =
      ::testing::TempDir() + "/marrick-dashboard-rules-" + std::to_string(getpid()) + ".yml";
  std::ofstream(path) << json::Marshal(json::Value(std::move(file))).value();
  const CommandResult result = RunCommand("promtool check rules " + path);
  std::filesystem::remove(path);
  EXPECT_EQ(result.status, 0) << result.output;
}

TEST_F(LiveScrapeTest, AlertsNameScrapedMetrics) {
  ASSERT_NE(scrape_, nullptr);
  const std::set<std::string> scraped = Scraped();
  const YAML::Node rules = YAML::LoadFile(SourcePath("packaging/prometheus/alerts.yml"));
  for (const YAML::Node& group : rules["groups"]) {
    for (const YAML::Node& rule : group["rules"]) {
      // An alert's expression has no dashboard variables, so it is read as it stands.
      for (const std::string& name : MetricNames(rule["expr"].as<std::string>())) {
        // up comes from Prometheus, kube_* from kube-state-metrics.
        if (name == "up" || name.starts_with("kube_")) continue;
        EXPECT_TRUE(scraped.contains(name)) << rule["alert"].as<std::string>() << " names " << name
                                            << ", which marrick does not serve";
      }
    }
  }
}

}  // namespace
}  // namespace marrick::packaging

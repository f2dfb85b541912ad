// The kustomize base in packaging/kubernetes, rendered as kubectl would apply it, against
// what the service needs: probes on the admin listener, a grace period above the stop's
// budget, an unprivileged pod, memory for MaxWaitingJobs, the configuration from a
// ConfigMap that rolls the pods when it changes and passes `marrick check-config`, the
// secrets from a Secret, TZ, and the Service, PodDisruptionBudget and ServiceMonitor that
// find the pods.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <map>
#include <regex>

#include "marrick_process.h"
#include "packaging_files.h"
#include "shell/config_loader.h"
#include "shell/lifecycle.h"
#include "shell/time_zone.h"

namespace marrick::packaging {
namespace {

using ::testing::HasSubstr;

// The memory figures of docs/performance.md the Deployment is sized from.
constexpr double kIdleBytes = 25e6;        // an idle process
constexpr double kInterpreterBytes = 5e6;  // a handler routine's script interpreter
constexpr int kHandlerRoutines = 4;        // the delay worker's handler routines
constexpr double kBytesPerWait = 322;      // a waiting job, deadline records on
constexpr double kVariablesPerJob = 1024;  // the mean variables the limit allows for
constexpr double kAllocatorRoom = 1.25;    // the limit's room for the allocator

// The documents `kubectl kustomize` renders from the base, by kind.
class Rendered {
 public:
  static const Rendered& Get() {
    static const Rendered* rendered = new Rendered;
    return *rendered;
  }
  const std::string& error() const { return error_; }
  // The one document of the kind; a null node when there is none (or several).
  YAML::Node Of(const std::string& kind) const {
    auto found = by_kind_.find(kind);
    return found != by_kind_.end() && found->second.size() == 1 ? found->second[0] : YAML::Node();
  }
  size_t Count(const std::string& kind) const {
    auto found = by_kind_.find(kind);
    return found == by_kind_.end() ? 0 : found->second.size();
  }

 private:
  Rendered() {
    if (!HaveTool("kubectl")) {
      error_ = "kubectl is missing: run scripts/setup.sh";
      return;
    }
    const CommandResult render =
        RunCommand("kubectl kustomize " + SourcePath("packaging/kubernetes"));
    if (render.status != 0) {
      error_ = "kubectl kustomize failed: " + render.output;
      return;
    }
    try {
      for (const YAML::Node& document : YAML::LoadAll(render.output)) {
        by_kind_[document["kind"].as<std::string>()].push_back(document);
      }
    } catch (const YAML::Exception& e) {
      error_ = std::string("the rendered manifests are not YAML: ") + e.what();
    }
  }
  std::string error_;
  std::map<std::string, std::vector<YAML::Node>> by_kind_;
};

class KubernetesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Rendered& rendered = Rendered::Get();
    ASSERT_EQ(rendered.error(), "");
    deployment_ = rendered.Of("Deployment");
    ASSERT_TRUE(deployment_) << "one Deployment";
    pod_ = deployment_["spec"]["template"]["spec"];
    ASSERT_EQ(pod_["containers"].size(), 1u);
    container_ = pod_["containers"][0];
    config_map_ = rendered.Of("ConfigMap");
    ASSERT_TRUE(config_map_) << "one ConfigMap";
    app_yaml_ = config_map_["data"]["app.yaml"].as<std::string>("");
    ASSERT_FALSE(app_yaml_.empty());
  }

  // The ConfigMap's app.yaml loaded as the service loads it, with the given environment.
  shell::Config LoadedConfig(std::map<std::string, std::string> env = {}) {
    char pattern[] = "/tmp/marrick-k8s-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    std::ofstream(dir + "/app.yaml") << app_yaml_;
    const std::string path = dir + "/app.yaml";
    auto config = shell::LoadConfig(std::span(&path, 1), dir,
                                    [&](const std::string& name) -> std::optional<std::string> {
                                      auto found = env.find(name);
                                      if (found == env.end()) return std::nullopt;
                                      return found->second;
                                    });
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(config) << config.error().text();
    return config.value_or(shell::Config{});
  }

  // The container's environment variable of that name; a null node when absent.
  YAML::Node Env(const std::string& name) const {
    for (const YAML::Node& variable : container_["env"]) {
      if (variable["name"].as<std::string>() == name) return variable;
    }
    return YAML::Node();
  }

  std::map<std::string, std::string> PodLabels() const {
    return deployment_["spec"]["template"]["metadata"]["labels"]
        .as<std::map<std::string, std::string>>();
  }

  YAML::Node deployment_, pod_, container_, config_map_;
  std::string app_yaml_;
};

// Bytes of a Kubernetes memory quantity ("128Mi", "1G", "500000").
double Bytes(const std::string& quantity) {
  static const std::map<std::string, double> kUnits = {{"", 1},
                                                       {"k", 1e3},
                                                       {"M", 1e6},
                                                       {"G", 1e9},
                                                       {"Ki", 1024},
                                                       {"Mi", 1024 * 1024},
                                                       {"Gi", 1024.0 * 1024 * 1024}};
  static const std::regex kQuantity(R"(^([0-9.]+)([A-Za-z]*)$)");
  std::smatch match;
  if (!std::regex_match(quantity, match, kQuantity) || !kUnits.contains(match[2])) return NAN;
  return std::stod(match[1]) * kUnits.at(match[2]);
}

bool Selects(const std::map<std::string, std::string>& selector,
             const std::map<std::string, std::string>& labels) {
  if (selector.empty()) return false;
  for (const auto& [name, value] : selector) {
    auto found = labels.find(name);
    if (found == labels.end() || found->second != value) return false;
  }
  return true;
}

TEST_F(KubernetesTest, GracePeriodCoversTheStop) {
  const auto stop = shell::kStopBudget + shell::kExitPause;
  const int grace = pod_["terminationGracePeriodSeconds"].as<int>(0);
  EXPECT_GT(grace, std::chrono::duration_cast<std::chrono::seconds>(stop).count())
      << "the kubelet's SIGKILL would cut the hand-back of the waiting jobs short";
}

TEST_F(KubernetesTest, ProbesAskTheAdminListener) {
  // The port the configuration listens on is the container's port named "admin".
  const shell::Config config = LoadedConfig();
  ASSERT_FALSE(config.Admin.Address.empty()) << "app.yaml sets Admin.Address";
  const std::string port = config.Admin.Address.substr(config.Admin.Address.rfind(':') + 1);
  ASSERT_EQ(container_["ports"].size(), 1u);
  EXPECT_EQ(container_["ports"][0]["name"].as<std::string>(), "admin");
  EXPECT_EQ(container_["ports"][0]["containerPort"].as<std::string>(), port);

  struct Case {
    std::string probe, path;
  } cases[] = {
      {"startupProbe", "/healthz"}, {"livenessProbe", "/healthz"}, {"readinessProbe", "/readyz"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probe);
    const YAML::Node probe = container_[c.probe];
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe["httpGet"]["path"].as<std::string>(""), c.path);
    EXPECT_EQ(probe["httpGet"]["port"].as<std::string>(""), "admin");
  }
  // A readiness probe waits up to 1 s for Redis's answer to PING.
  EXPECT_GE(container_["readinessProbe"]["timeoutSeconds"].as<int>(1), 2);
}

TEST_F(KubernetesTest, PodRunsUnprivileged) {
  const YAML::Node pod = pod_["securityContext"];
  const YAML::Node own = container_["securityContext"];
  EXPECT_TRUE(pod["runAsNonRoot"].as<bool>(false));
  EXPECT_GT(pod["runAsUser"].as<int>(0), 0);
  EXPECT_EQ(pod["seccompProfile"]["type"].as<std::string>(""), "RuntimeDefault");
  EXPECT_TRUE(own["readOnlyRootFilesystem"].as<bool>(false));
  EXPECT_FALSE(own["allowPrivilegeEscalation"].as<bool>(true));
  EXPECT_EQ(own["capabilities"]["drop"].as<std::vector<std::string>>(std::vector<std::string>{}),
            std::vector<std::string>{"ALL"});
  // The image's user is the same number, so that files of the image are its own.
  std::smatch user;
  const std::string dockerfile = ReadText(SourcePath("packaging/Dockerfile"));
  ASSERT_TRUE(std::regex_search(dockerfile, user, std::regex(R"(\nUSER ([0-9]+))")));
  EXPECT_EQ(user[1], pod["runAsUser"].as<std::string>(""));
}

TEST_F(KubernetesTest, MemoryIsSizedForMaxWaitingJobs) {
  const shell::Config config = LoadedConfig();
  const double waits = config.MaxWaitingJobs > 0 ? config.MaxWaitingJobs : 100000;
  const double fixed = kIdleBytes + kHandlerRoutines * kInterpreterBytes;
  const double request = Bytes(container_["resources"]["requests"]["memory"].as<std::string>(""));
  const double limit = Bytes(container_["resources"]["limits"]["memory"].as<std::string>(""));
  EXPECT_GE(request, fixed + waits * kBytesPerWait)
      << "the request holds MaxWaitingJobs waits without their variables";
  EXPECT_GE(limit, (fixed + waits * (kBytesPerWait + kVariablesPerJob)) * kAllocatorRoom)
      << "the limit holds MaxWaitingJobs waits with 1 KiB of variables each";
  EXPECT_TRUE(container_["resources"]["requests"]["cpu"]);
}

TEST_F(KubernetesTest, ConfigurationComesFromAConfigMapThatRollsThePods) {
  // kustomize names the ConfigMap after its content, and the pods after the ConfigMap.
  const std::string name = config_map_["metadata"]["name"].as<std::string>();
  EXPECT_THAT(name, ::testing::MatchesRegex("marrick-config-[a-z0-9]{10}"));
  std::string mounted_at;
  for (const YAML::Node& volume : pod_["volumes"]) {
    if (volume["configMap"]) {
      EXPECT_EQ(volume["configMap"]["name"].as<std::string>(), name);
      for (const YAML::Node& mount : container_["volumeMounts"]) {
        if (mount["name"].as<std::string>() == volume["name"].as<std::string>()) {
          mounted_at = mount["mountPath"].as<std::string>();
          EXPECT_TRUE(mount["readOnly"].as<bool>(false));
        }
      }
    }
  }
  EXPECT_EQ(container_["args"].as<std::vector<std::string>>(),
            (std::vector<std::string>{"-c", mounted_at + "/app.yaml"}));
  EXPECT_THAT(container_["image"].as<std::string>(), ::testing::StartsWith("registry.example/"));
}

TEST_F(KubernetesTest, SecretsComeFromASecretThroughOverridesTheFileAllows) {
  for (const std::string name : {"REDIS.PASSWORD", "ZEEBE_CLIENT_ID", "ZEEBE_CLIENT_SECRET"}) {
    SCOPED_TRACE(name);
    const YAML::Node variable = Env(name);
    ASSERT_TRUE(variable);
    EXPECT_FALSE(variable["value"]) << "a secret's value is never in the manifest";
    EXPECT_EQ(variable["valueFrom"]["secretKeyRef"]["name"].as<std::string>(""), "marrick-secrets");
  }
  // REDIS.PASSWORD replaces only a key the file sets: the ConfigMap sets it, empty.
  EXPECT_EQ(LoadedConfig().Redis.Password, "");
  EXPECT_EQ(LoadedConfig({{"REDIS.PASSWORD", "from-secret"}}).Redis.Password, "from-secret");
  // Each pod's name is its worker name, through the same kind of override.
  EXPECT_EQ(Env("ZEEBE.WORKERNAME")["valueFrom"]["fieldRef"]["fieldPath"].as<std::string>(""),
            "metadata.name");
  EXPECT_EQ(LoadedConfig({{"ZEEBE.WORKERNAME", "marrick-7c9d-x2"}}).Zeebe.WorkerName,
            "marrick-7c9d-x2");
}

TEST_F(KubernetesTest, TimeZoneIsSetExplicitly) {
  const YAML::Node tz = Env("TZ");
  ASSERT_TRUE(tz) << "without TZ a container reads every date delay in UTC";
  const std::string zone = tz["value"].as<std::string>("");
  ASSERT_FALSE(zone.empty());
  auto described =
      shell::DescribeTimeZone([&](const std::string& name) -> std::optional<std::string> {
        if (name == "TZ") return zone;
        return std::nullopt;
      });
  EXPECT_TRUE(described) << described.error().text();
}

TEST_F(KubernetesTest, ConfigMapPassesCheckConfig) {
  shell::Marrick marrick;
  marrick.Write("app.yaml", app_yaml_);
  EXPECT_EQ(marrick.Run({"check-config", "--conf", "app.yaml"},
                        {"TZ=" + Env("TZ")["value"].as<std::string>(""), "ZEEBE.WORKERNAME=pod-a"}),
            0)
      << marrick.Stderr();
  EXPECT_THAT(marrick.Stdout(), HasSubstr("worker name:   pod-a\n"));
  EXPECT_THAT(marrick.Stdout(),
              HasSubstr("time zone:     " + Env("TZ")["value"].as<std::string>("")));
}

TEST_F(KubernetesTest, ServiceDisruptionBudgetAndMonitorFindThePods) {
  const Rendered& rendered = Rendered::Get();
  const auto labels = PodLabels();
  EXPECT_TRUE(Selects(
      deployment_["spec"]["selector"]["matchLabels"].as<std::map<std::string, std::string>>(),
      labels));
  const YAML::Node service = rendered.Of("Service");
  ASSERT_TRUE(service);
  EXPECT_TRUE(
      Selects(service["spec"]["selector"].as<std::map<std::string, std::string>>(), labels));
  ASSERT_EQ(service["spec"]["ports"].size(), 1u);
  EXPECT_EQ(service["spec"]["ports"][0]["targetPort"].as<std::string>(), "admin");

  const YAML::Node budget = rendered.Of("PodDisruptionBudget");
  ASSERT_TRUE(budget);
  EXPECT_TRUE(Selects(
      budget["spec"]["selector"]["matchLabels"].as<std::map<std::string, std::string>>(), labels));
  EXPECT_LT(budget["spec"]["maxUnavailable"].as<int>(99),
            deployment_["spec"]["replicas"].as<int>());

  // The ServiceMonitor lives in a file of its own, outside the base.
  EXPECT_EQ(rendered.Count("ServiceMonitor"), 0u);
  const YAML::Node monitor = YAML::LoadFile(SourcePath("packaging/kubernetes/servicemonitor.yaml"));
  EXPECT_EQ(monitor["kind"].as<std::string>(), "ServiceMonitor");
  EXPECT_TRUE(
      Selects(monitor["spec"]["selector"]["matchLabels"].as<std::map<std::string, std::string>>(),
              service["metadata"]["labels"].as<std::map<std::string, std::string>>()));
  ASSERT_EQ(monitor["spec"]["endpoints"].size(), 1u);
  EXPECT_EQ(monitor["spec"]["endpoints"][0]["port"].as<std::string>(),
            service["spec"]["ports"][0]["name"].as<std::string>());
  EXPECT_EQ(monitor["spec"]["endpoints"][0]["path"].as<std::string>(), "/metrics");
}

}  // namespace
}  // namespace marrick::packaging

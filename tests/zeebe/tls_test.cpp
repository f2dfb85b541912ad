// TLS to the gateway with a certificate made for the test.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "gateway_server.h"
#include "map_env.h"
#include "zeebe/new_zeebe.h"

namespace marrick::zeebe {
namespace {

using ::testing::StartsWith;

// A file that cannot be opened yields an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char dir_template[] = "/tmp/marrick_tls_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    cert_ = dir_ + "/cert.pem";
    const std::string command = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 "
        "-keyout {0}/key.pem -out {0}/cert.pem 2>/dev/null",
        dir_);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    gateway_ = std::make_unique<marrick::testing::TestGateway>(marrick::testing::TestGatewayOptions{
        .tls_cert_pem = ReadFile(cert_), .tls_key_pem = ReadFile(dir_ + "/key.pem")});
    ASSERT_TRUE(gateway_->Start());
  }
  void TearDown() override {
    gateway_.reset();
    std::system(fmt::format("rm -rf {}", dir_).c_str());
  }

  // Builds a new client for each environment and folds setup and call failures into one Status.
  // Cleanup runs before the result is checked, so a failed call is cleaned up too.
  Status Call(const std::map<std::string, std::string>& env) {
    auto zb = NewZeebe({.GatewayAddress = gateway_->address()}, MapEnv(env));
    if (!zb) return Fail(zb.error());
    auto topology =
        zb->client->GetTopology(std::chrono::system_clock::now() + std::chrono::seconds(10));
    zb->cleanup();
    if (!topology) return Fail(topology.error());
    return {};
  }

  std::string dir_;
  std::string cert_;
  std::unique_ptr<marrick::testing::TestGateway> gateway_;
};

TEST_F(TlsTest, TrustsTheGivenCertificateAuthority) {
  Status trusted = Call({{"ZEEBE_CA_CERTIFICATE_PATH", cert_}});
  EXPECT_TRUE(trusted) << trusted.error().text();

  // The system's authorities do not know the test certificate, and a plaintext client does
  // not speak TLS at all.
  for (const auto& env :
       {std::map<std::string, std::string>{}, {{"ZEEBE_INSECURE_CONNECTION", "true"}}}) {
    Status refused = Call(env);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().text(), StartsWith("rpc error: code = Unavailable desc = "));
  }
  // Just the trusted call got through; both refused clients failed before their request could be
  // recorded.
  EXPECT_EQ(gateway_->Requests("Topology").size(), 1u);
}

}  // namespace
}  // namespace marrick::zeebe

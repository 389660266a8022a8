// The sign request through a CONNECT proxy on loopback: the proxy carries an opaque TLS tunnel, the
// service's certificate is still verified, and a bad proxy text sends nothing.
#include "service/libCurl.h"
#include "service/serviceTestSupport.h"
#include "support/connectProxy.h"
#include "support/smtpSink.h"

#include <curl/curl.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace svctest;

namespace {

class ProxyTransport : public ::testing::Test {
  protected:
    ProxyTransport() : S(Shared()), Faults(S.Service) {
        Header.AddString(("TokenPSC: " + S.Token).c_str());
        Body.AddString("\"AAAA\"");
        URL = S.Service.SignURL();
        Port = URL.substr(URL.find("127.0.0.1:") + 10);
        Port = Port.substr(0, Port.find('/'));
    }
    bool Post(const char* caFile) { return Curl.Request(true, URL.c_str(), caFile, &Header, &Recv, &Body); }

    TSharedService& S;
    TFaultScope Faults;
    TLibCurl Curl;
    TVarnoMemory Header, Body, Recv;
    std::string URL, Port;
};

} // namespace

TEST_F(ProxyTransport, RequestGoesThroughOneConnectTunnelCarryingTLS) {
    TConnectProxy proxy;
    ASSERT_TRUE(proxy.Start());
    std::string proxyURL = proxy.URL();
    Curl.Proxy = proxyURL.c_str();
    ASSERT_TRUE(Post(S.CAFile.c_str())) << Curl.resultCurl;
    // The service answered (it judges the body); the request and its token reached it.
    EXPECT_NE(0, Curl.HttpStatus);
    EXPECT_EQ(1u, S.Service.Stats().Requests);
    EXPECT_EQ(S.Token, S.Service.Stats().LastToken);
    // The proxy saw the tunnel request only; what went through it began with a TLS handshake record.
    EXPECT_EQ(std::vector<std::string>{"CONNECT 127.0.0.1:" + Port + " HTTP/1.1"}, proxy.Requests());
    EXPECT_EQ(std::vector<int>{0x16}, proxy.TunnelFirstBytes());
    EXPECT_GT(proxy.TunnelBytes(), 1000u);
}

// A kept connection that the other end drops just as the next request goes out (a server's idle
// time-out meeting the request): no answer came, so the request goes once more on a new connection and
// the caller sees only the answer.
TEST_F(ProxyTransport, KeptConnectionDroppedAsTheRequestGoesOutIsRetriedOnce) {
    TConnectProxy proxy;
    ASSERT_TRUE(proxy.Start());
    std::string proxyURL = proxy.URL();
    Curl.Proxy = proxyURL.c_str();
    ASSERT_TRUE(Post(S.CAFile.c_str())) << Curl.resultCurl;
    ASSERT_EQ(1u, proxy.Requests().size());
    proxy.DropNextOnOpenTunnels();
    ASSERT_TRUE(Post(S.CAFile.c_str())) << Curl.resultCurl;
    EXPECT_NE(0, Curl.HttpStatus);
    // The dropped request never reached the service; the second tunnel carried the one it answered.
    EXPECT_EQ(2u, proxy.Requests().size());
    EXPECT_EQ(2u, S.Service.Stats().Requests);
}

// The same when the service read the request and the connection died before any byte of its answer:
// libcurl sends it once more on a new connection, so the service gets the block twice and the caller
// sees its second answer.
TEST_F(ProxyTransport, KeptConnectionDroppedBeforeTheAnswerReachesTheServiceTwice) {
    TConnectProxy proxy;
    ASSERT_TRUE(proxy.Start());
    std::string proxyURL = proxy.URL();
    Curl.Proxy = proxyURL.c_str();
    ASSERT_TRUE(Post(S.CAFile.c_str())) << Curl.resultCurl;
    proxy.DropAnswerOnOpenTunnels();
    ASSERT_TRUE(Post(S.CAFile.c_str())) << Curl.resultCurl;
    EXPECT_NE(0, Curl.HttpStatus);
    EXPECT_EQ(2u, proxy.Requests().size());
    EXPECT_EQ(3u, S.Service.Stats().Requests);
}

// Many signers whose kept connections the service closed at once: libcurl tries five of them and gives
// up; the client then sends the request once more on a new connection, and the caller sees the answer.
TEST_F(ProxyTransport, EveryKeptConnectionDroppedStillGetsTheAnswer) {
    TConnectProxy proxy;
    ASSERT_TRUE(proxy.Start());
    std::string proxyURL = proxy.URL();
    TLibCurlShared shared;
    const int kSigners = 8;
    std::vector<std::unique_ptr<TLibCurl>> curls;
    for (int i = 0; i < kSigners; ++i) {
        curls.emplace_back(new TLibCurl);
        curls.back()->Proxy = proxyURL.c_str();
        curls.back()->Shared = &shared;
    }
    // Requests that overlap each open a connection of their own, all kept afterwards.
    Faults.Set(TRefFaultMode::Delay, 300);
    std::vector<std::thread> signers;
    std::atomic<int> answered{0};
    for (auto& c : curls)
        signers.emplace_back([&, c = c.get()] {
            TVarnoMemory recv;
            if (c->Request(true, URL.c_str(), S.CAFile.c_str(), &Header, &recv, &Body)) ++answered;
        });
    for (auto& t : signers)
        t.join();
    ASSERT_EQ(kSigners, answered.load());
    ASSERT_EQ(static_cast<size_t>(kSigners), proxy.Requests().size());
    Faults.Set(TRefFaultMode::None);
    proxy.DropNextOnOpenTunnels();
    TVarnoMemory recv;
    ASSERT_TRUE(curls[0]->Request(true, URL.c_str(), S.CAFile.c_str(), &Header, &recv, &Body))
        << curls[0]->resultCurl;
    EXPECT_NE(0, curls[0]->HttpStatus);
}

TEST_F(ProxyTransport, ServiceCertificateIsVerifiedThroughTheTunnel) {
    TConnectProxy proxy;
    ASSERT_TRUE(proxy.Start());
    std::string proxyURL = proxy.URL();
    Curl.Proxy = proxyURL.c_str();
    // The system store does not know the test CA: the tunnel is up, the TLS check still fails.
    EXPECT_FALSE(Post(nullptr));
    EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION, Curl.resultCurl);
    EXPECT_EQ(1u, proxy.Requests().size());
    EXPECT_EQ(0u, S.Service.Stats().Requests);
}

TEST_F(ProxyTransport, DeadOrRefusingProxyFailsWithoutGoingDirect) {
    TConnectProxy proxy;
    ASSERT_TRUE(proxy.Start());
    // A port nobody listens on.
    std::string dead = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort());
    Curl.Proxy = dead.c_str();
    EXPECT_FALSE(Post(S.CAFile.c_str()));
    EXPECT_EQ(CURLE_COULDNT_CONNECT, Curl.resultCurl);
    EXPECT_EQ(0u, S.Service.Stats().Requests);
}

TEST_F(ProxyTransport, InvalidProxyTextSendsNothing) {
    TScopedTrace trace(S.Root.Path() + "/bad-proxy.log");
    Curl.Proxy = "ftp://user:secret@127.0.0.1:21";
    EXPECT_FALSE(Post(S.CAFile.c_str()));
    EXPECT_EQ(0u, S.Service.Stats().Requests);
    std::string text = trace.Text();
    EXPECT_NE(std::string::npos, text.find("CNX_Proxy invalido, CNX_Proxy=[ftp://****@127.0.0.1:21]"));
    EXPECT_EQ(std::string::npos, text.find("secret"));
}

TEST_F(ProxyTransport, TheEnvironmentsProxySettingsNeverChooseTheRoute) {
    TConnectProxy configured, fromEnvironment;
    ASSERT_TRUE(configured.Start());
    ASSERT_TRUE(fromEnvironment.Start());
    const std::string configuredURL = configured.URL();
    const std::string dead = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort());
    const char* names[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};
    for (const char* name : names)
        setenv(name, strstr(name, "no") || strstr(name, "NO") ? "*" : fromEnvironment.URL().c_str(), 1);
    const struct {
        const char* Proxy;
        bool Sent;
        size_t ThroughConfigured;
    } cases[] = {
        {configuredURL.c_str(), true, 1}, // no_proxy=* does not send it around the configured proxy
        {dead.c_str(), false, 0},         // nor around a dead one
        {"DIRECT", true, 0},
        {"", true, 0}, // nothing configured: direct, not through https_proxy or all_proxy
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Proxy);
        S.Service.Stats_Reset();
        size_t before = configured.Requests().size();
        TLibCurl curl;
        curl.Proxy = c.Proxy;
        EXPECT_EQ(c.Sent, curl.Request(true, URL.c_str(), S.CAFile.c_str(), &Header, &Recv, &Body));
        EXPECT_EQ(c.Sent ? 1u : 0u, S.Service.Stats().Requests);
        EXPECT_EQ(c.ThroughConfigured, configured.Requests().size() - before);
    }
    for (const char* name : names)
        unsetenv(name);
    EXPECT_EQ(0u, fromEnvironment.Requests().size());
}

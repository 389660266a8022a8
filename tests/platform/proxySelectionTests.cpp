// Which proxy a request takes: the configured text, checked, or the system's list with its bypass list.
#include "platform/platProxy.h"

#include <gtest/gtest.h>

TEST(ProxySetting, AcceptsProxyURLsAndDirectOnly) {
    for (const char* ok :
         {"http://proxy.corp:3128", "proxy.corp:8080", "HTTPS://[::1]:443", "socks5h://10.0.0.1",
          "http://user:p%40ss@proxy:3128", "DIRECT", "direct", "http://proxy:3128/"})
        EXPECT_TRUE(platProxyIsValid(ok)) << ok;
    for (const char* bad : {"", "ftp://proxy:21", "http://proxy :3128", "http://proxy\n:3128", "http://",
                            "http://:3128", "http://proxy/path", "proxy?x=1", "http://user@"})
        EXPECT_FALSE(platProxyIsValid(bad)) << bad;
    EXPECT_FALSE(platProxyIsValid(nullptr));
    EXPECT_FALSE(platProxyIsValid(std::string(1200, 'p').c_str()));
}

TEST(ProxySetting, ConfiguredTextWinsAndDirectMeansNone) {
    std::string proxy = "stale";
    EXPECT_TRUE(platProxyResolve("http://127.0.0.1:3128", "https://svc/x", proxy));
    EXPECT_EQ("http://127.0.0.1:3128", proxy);
    EXPECT_TRUE(platProxyResolve("DIRECT", "https://svc/x", proxy));
    EXPECT_EQ("", proxy);
    // Refused: nothing may be sent, neither direct nor through the system's proxy.
    EXPECT_FALSE(platProxyResolve("ftp://p:21", "https://svc/x", proxy));
    // Linux names no system proxy (libcurl reads the environment itself).
    EXPECT_TRUE(platProxyResolve("", "https://svc/x", proxy));
    EXPECT_EQ("", proxy);
}

TEST(ProxySystemList, PicksTheEntryOfTheURLsScheme) {
    EXPECT_EQ("http://p:3128", platProxySelect("https://svc.example/x", "p:3128", ""));
    EXPECT_EQ("http://s:443", platProxySelect("https://svc.example/x", "http=h:80;https=s:443", ""));
    EXPECT_EQ("http://h:80", platProxySelect("http://svc.example/x", "http=h:80 https=s:443", ""));
    EXPECT_EQ("http://all:1", platProxySelect("https://svc.example/x", "http=h:80;all:1", ""));
    EXPECT_EQ("https://tls.proxy:8443", platProxySelect("https://svc/x", "https=https://tls.proxy:8443", ""));
    // Only an entry for another scheme: direct.
    EXPECT_EQ("", platProxySelect("https://svc.example/x", "http=h:80", ""));
    EXPECT_EQ("", platProxySelect("https://svc.example/x", "", ""));
}

TEST(ProxySystemList, BypassListByWildcardLocalAndAddress) {
    const char* bypass = "*.corp.example; 10.* ,<local>\tsvc.direct:8443 [fd00::1]";
    EXPECT_TRUE(platProxyBypassed("signer.CORP.example", bypass));
    EXPECT_TRUE(platProxyBypassed("10.1.2.3", bypass));
    EXPECT_TRUE(platProxyBypassed("intranet", bypass));
    EXPECT_TRUE(platProxyBypassed("svc.direct", bypass));
    EXPECT_TRUE(platProxyBypassed("fd00::1", bypass));
    EXPECT_FALSE(platProxyBypassed("corp.example.evil", bypass));
    EXPECT_FALSE(platProxyBypassed("110.1.2.3", bypass));
    EXPECT_FALSE(platProxyBypassed("signer.example", bypass));
    EXPECT_FALSE(platProxyBypassed("", bypass));
    // The host of the URL decides, not its port or user part.
    EXPECT_EQ("", platProxySelect("https://a@signer.corp.example:8443/x", "p:3128", bypass));
    EXPECT_EQ("", platProxySelect("https://[fd00::1]:8443/x", "p:3128", bypass));
    EXPECT_EQ("http://p:3128", platProxySelect("https://signer.example:8443/x", "p:3128", bypass));
}

TEST(ProxySetting, TraceTextHidesTheUserPart) {
    EXPECT_EQ("http://****@proxy:3128", platProxyForTrace("http://user:secret@proxy:3128"));
    EXPECT_EQ("****@proxy:3128", platProxyForTrace("user:secret@proxy:3128"));
    EXPECT_EQ("http://proxy:3128", platProxyForTrace("http://proxy:3128"));
}

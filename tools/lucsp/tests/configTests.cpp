// config and log against the registry stand-in of a private LUCSP_ROOT, and the library reading them.
#include "lucspProcess.h"
#include "support/testRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

// The line of `config list` for a setting and the line after it (key path and default).
std::string SettingBlock(const std::string& list, const std::string& name) {
    size_t at = list.find(name + " ");
    if (at == std::string::npos || (at > 0 && list[at - 1] != '\n')) return std::string();
    size_t end = list.find('\n', list.find('\n', at) + 1);
    return list.substr(at, end - at);
}

TEST(LucspConfig, ListShowsEverySettingWithKeyTypeValueAndDefault) {
    TTestRoot root;
    TLucspResult r = lucspRun({"config", "list"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    const std::string base = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Varno\\Trelis_Server";
    struct TSetting {
        const char* Name;
        const char* Type;
        const char* Value;
        const char* Key;
    } settings[] = {
        {"AppPath", "REG_SZ", "\"C:\\Varno\\008\\\"", ""},
        {"LOG_Enabled", "REG_DWORD", "1", "\\Log"},
        {"LOG_Level", "REG_DWORD", "271", "\\Log"},
        {"LOG_TypeOut", "REG_DWORD", "1", "\\Log"},
        {"LOG_Flush", "REG_DWORD", "1", "\\Log"},
        {"LOG_FilePath", "REG_SZ", "\"C:\\Varno\\008\"", "\\Log"},
        {"LOG_HeadInfo", "REG_DWORD", "1", "\\Log"},
        {"LOG_MaxSizeMB", "REG_DWORD", "64", "\\Log"},
        {"SYS_ShowMenuAux", "REG_DWORD", "0", ""},
        {"VersionInstall", "REG_SZ", "\"UNDEFINED\"", ""},
        {"CNX_SetHomolog", "REG_DWORD", "0", "\\Conex"},
        {"CNX_SetHomolog_EndPointVersion", "REG_DWORD", "0", "\\Conex"},
        {"CNX_TO_MS_HTTP_Request", "REG_DWORD", "10000", "\\Conex"},
        {"CNX_TO_MS_WebSocekt_Internal", "REG_DWORD", "10000", "\\Conex"},
        {"CNX_TO_MS_PushNotification", "REG_DWORD", "300000", "\\Conex"},
        {"CNX_ServiceHost", "REG_SZ", "\"\"", "\\Conex"},
        {"CNX_CAFile", "REG_SZ", "\"\"", "\\Conex"},
        {"CNX_Proxy", "REG_SZ", "\"\"", "\\Conex"},
        {"MailURL", "REG_SZ", "\"\"", "\\Report"},
        {"MailBox", "REG_SZ", "\"\"", "\\Report"},
        {"MailUser", "REG_SZ", "\"\"", "\\Report"},
        {"MailPassword", "REG_SZ", "\"\"", "\\Report"},
        {"MailCAInfo", "REG_SZ", "\"\"", "\\Report"},
    };
    for (const TSetting& s : settings) {
        std::string block = SettingBlock(r.Out, s.Name);
        SCOPED_TRACE(s.Name);
        ASSERT_NE(block, "") << r.Out;
        EXPECT_NE(block.find(s.Type), std::string::npos) << block;
        EXPECT_NE(block.find(std::string("= ") + s.Value + "\n"), std::string::npos) << block;
        EXPECT_NE(block.find(base + s.Key + "  (default " + s.Value + ")"), std::string::npos) << block;
    }
}

TEST(LucspConfig, SetIsPersistentAndReadBackByGetAndList) {
    TTestRoot root;
    EXPECT_EQ(lucspRun({"config", "set", "LOG_Level", "0x10000107"}).ExitCode, 0);
    EXPECT_EQ(lucspRun({"config", "set", "CNX_ServiceHost", "127.0.0.1:8443"}).ExitCode, 0);
    EXPECT_EQ(lucspRun({"config", "set", "VersionInstall", "1.2 beta"}).ExitCode, 0);
    EXPECT_EQ(lucspRun({"config", "get", "LOG_Level"}).Out, "268435719\n");
    EXPECT_EQ(lucspRun({"config", "get", "CNX_ServiceHost"}).Out, "127.0.0.1:8443\n");
    EXPECT_EQ(lucspRun({"config", "get", "VersionInstall"}).Out, "1.2 beta\n");
    // Untouched settings keep their defaults; an emptied text stays empty.
    EXPECT_EQ(lucspRun({"config", "get", "CNX_TO_MS_HTTP_Request"}).Out, "10000\n");
    EXPECT_EQ(lucspRun({"config", "set", "CNX_ServiceHost", ""}).ExitCode, 0);
    EXPECT_EQ(lucspRun({"config", "get", "CNX_ServiceHost"}).Out, "\n");
    // A negative number is stored as its 32-bit pattern and read back signed, as the library reads it.
    EXPECT_EQ(lucspRun({"config", "set", "CNX_SetHomolog_EndPointVersion", "-1"}).ExitCode, 0);
    EXPECT_EQ(lucspRun({"config", "get", "CNX_SetHomolog_EndPointVersion"}).Out, "-1\n");
    // The mail password is readable with get only.
    EXPECT_EQ(lucspRun({"config", "set", "MailPassword", "s3cret"}).ExitCode, 0);
    EXPECT_EQ(lucspRun({"config", "get", "MailPassword"}).Out, "s3cret\n");
    TLucspResult list = lucspRun({"config", "list"});
    EXPECT_EQ(list.Out.find("s3cret"), std::string::npos);
    EXPECT_NE(SettingBlock(list.Out, "MailPassword").find("= (set, hidden)"), std::string::npos) << list.Out;
    // Stored protected for the machine; so is a proxy URL with credentials, while one without stays text.
    for (const auto& f : std::filesystem::recursive_directory_iterator(root.Path() + "/registry")) {
        if (f.is_regular_file()) {
            EXPECT_EQ(ReadWholeFile(f.path().string()).find("s3cret"), std::string::npos) << f.path();
        }
    }
    EXPECT_EQ(lucspRun({"config", "set", "CNX_Proxy", "http://user:pr0xypass@127.0.0.1:3128"}).ExitCode, 0);
    EXPECT_EQ(lucspRun({"config", "get", "CNX_Proxy"}).Out, "http://user:pr0xypass@127.0.0.1:3128\n");
    EXPECT_EQ(lucspRun({"config", "list"}).Out.find("pr0xypass"), std::string::npos);
    EXPECT_EQ(lucspRun({"config", "set", "CNX_Proxy", "http://127.0.0.1:3128"}).ExitCode, 0);
    EXPECT_EQ(lucspRun({"config", "list"}).Out.find("(protected)"), std::string::npos);
    // Another root sees none of it.
    TTestRoot other;
    EXPECT_EQ(lucspRun({"config", "get", "LOG_Level"}).Out, "271\n");
}

TEST(LucspLog, PathFollowsTheSettingsAndTheLibraryWritesThere) {
    TTestRoot root;
    TLucspResult p = lucspRun({"log", "--path"});
    ASSERT_EQ(p.ExitCode, 0);
    EXPECT_EQ(p.Out, root.Path() + "/C/Varno/008/WIN32_LUKeyCSP.log\n");
    // No file before the library ran.
    TLucspResult missing = lucspRun({"log"});
    EXPECT_EQ(lucspCheckFailureLine(missing), "");
    EXPECT_NE(missing.Err.find("0x00000002 ERROR_FILE_NOT_FOUND"), std::string::npos) << missing.Err;

    // Move the trace and turn the exported entry points' level on; a provider call then lands there.
    ASSERT_EQ(lucspRun({"config", "set", "LOG_FilePath", "C:\\Traces"}).ExitCode, 0);
    TLucspResult moved = lucspRun({"log", "--path"});
    EXPECT_EQ(moved.Out, root.Path() + "/C/Traces/WIN32_LUKeyCSP.log\n");
    lucspRun({"export-pubkey", "--container", "00"});
    TLucspResult tail = lucspRun({"log", "--lines", "400"});
    ASSERT_EQ(tail.ExitCode, 0) << tail.Err;
    EXPECT_NE(tail.Out.find("enabled     yes"), std::string::npos) << tail.Out;
    EXPECT_NE(tail.Out.find("0x10F: DBHEAD_0 DBERRO_0 DBWARN_0 DBINFO_0 DBHEAD_E"), std::string::npos)
        << tail.Out;
    EXPECT_NE(tail.Out.find("CPAcquireContext"), std::string::npos) << tail.Out;
}

TEST(LucspLog, TailShowsExactlyTheLastLinesOfALargeFile) {
    TTestRoot root;
    std::string path = lucspRun({"log", "--path"}).Out;
    path.pop_back();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
        std::ofstream out(path, std::ios::binary);
        // Well above the 64 KiB read block, so that the tail spans two blocks.
        for (int i = 0; i < 20000; ++i)
            out << "line " << i << " of the trace\n";
    }
    TLucspResult r = lucspRun({"log", "--lines", "3"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    std::string expected = "--- last 3 line(s) ---\nline 19997 of the trace\nline 19998 of the trace\n"
                           "line 19999 of the trace\n";
    ASSERT_GE(r.Out.size(), expected.size());
    EXPECT_EQ(r.Out.substr(r.Out.size() - expected.size()), expected);
    // A tail of several read blocks starts at the right line.
    r = lucspRun({"log", "--lines", "5000"});
    EXPECT_NE(r.Out.find("---\nline 15000 of the trace\n"), std::string::npos);
    EXPECT_EQ(r.Out.find("line 14999 "), std::string::npos);
    // More lines asked than there are: the whole file. Zero: the header only.
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << "one\ntwo";
    }
    r = lucspRun({"log", "--lines", "50"});
    EXPECT_NE(r.Out.find("---\none\ntwo\n"), std::string::npos) << r.Out;
    r = lucspRun({"log", "--lines", "0"});
    EXPECT_EQ(r.Out.find("one"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("size        7 bytes"), std::string::npos) << r.Out;
}

} // namespace

#include "certificates/libCertificateProvider.h"
#include "os/platCNG.h"
#include "platform/TVarnoRegedit.h"
#include "platform/platException.h"
#include "platform/platSecret.h"
#include "support/testRoot.h"
#include "support/testHooks.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

typedef HRESULT (*TDllInstall)(BOOL, PCWSTR);

const char kCsp[] = "Varno Base Cryptographic Provider Server";
const char kKsp[] = "Varno Key Storage Provider Server";

bool KeyExists(const std::string& path, REGSAM view) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

std::string CspKey() {
    return std::string(LU_CSP_PROVIDER_BASE_PATH) + "\\" + kCsp;
}
std::string KspKey() {
    return std::string(LU_CNG_PROVIDERS_KEY) + "\\" + kKsp;
}

// The built library, loaded as regsvr32 loads it. It stays loaded for the rest of the process, as a
// provider does in an application; every test works on a data root of its own.
class DllInstallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        static void* handle = dlopen(LUCSP_DLL_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        DllInstall = reinterpret_cast<TDllInstall>(dlsym(handle, "DllInstall"));
        ASSERT_NE(DllInstall, nullptr);
    }
    void TearDown() override { unsetenv("LUCSP_TEST_THROW_IN"); }

    TTestRoot Root;
    TDllInstall DllInstall = nullptr;
};

} // namespace

TEST_F(DllInstallTest, InstallThenRemoveLeavesNoProviderBehind) {
    ASSERT_EQ(DllInstall(TRUE, nullptr), S_OK);
    EXPECT_TRUE(KeyExists(CspKey(), KEY_WOW64_64KEY));
    EXPECT_TRUE(KeyExists(CspKey(), KEY_WOW64_32KEY));
    EXPECT_TRUE(KeyExists(KspKey(), KEY_WOW64_64KEY));

    // Installed already: removed and registered again.
    ASSERT_EQ(DllInstall(TRUE, u"/i"), S_OK);
    EXPECT_TRUE(KeyExists(KspKey() + "\\UM\\00010001", KEY_WOW64_64KEY));

    ASSERT_EQ(DllInstall(FALSE, nullptr), S_OK);
    EXPECT_FALSE(KeyExists(CspKey(), KEY_WOW64_64KEY));
    EXPECT_FALSE(KeyExists(CspKey(), KEY_WOW64_32KEY));
    EXPECT_FALSE(KeyExists(KspKey(), KEY_WOW64_64KEY));

    // Nothing left to remove: not an error, but not a full success either.
    EXPECT_EQ(DllInstall(FALSE, nullptr), S_FALSE);
}

TEST_F(DllInstallTest, AnExceptionInsideIsReportedAsFailure) {
    LUCSP_SKIP_WITHOUT_TEST_HOOKS();
    setenv("LUCSP_TEST_THROW_IN", "DllInstall", 1);
    SetLastError(0);
    EXPECT_EQ(DllInstall(TRUE, nullptr), E_FAIL);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_UNWIND));
    EXPECT_FALSE(KeyExists(KspKey(), KEY_WOW64_64KEY));
}

// Secrets an installer property or an earlier version wrote as plain text are protected by the
// installation, as "lucsp config set" writes them; protected and credential-free values are kept, and
// a second installation changes nothing.
TEST_F(DllInstallTest, InstallProtectsPlainMachineSecrets) {
    struct TCase {
        int32_t Grupo;
        const char* GrupoName;
        const char* Name;
        const char* Value;
        bool Protected;
    };
    std::string already;
    ASSERT_TRUE(platProtectSecretText("s3cret", already));
    const TCase cases[] = {
        {GRUPO_NAME_CONEX, "Conex", "CNX_Proxy", "http://user:pa55@proxy:3128", true},
        {GRUPO_NAME_REPORT, "Report", "MailPassword", "s3cret", true},
    };
    const TCase kept[] = {
        {GRUPO_NAME_CONEX, "Conex", "CNX_Proxy", "http://proxy:3128", false},
        {GRUPO_NAME_REPORT, "Report", "MailPassword", already.c_str(), true},
    };
    auto stored = [](const TCase& c) {
        TVarnoRegedit reg;
        char value[1024] = {};
        DWORD length = sizeof(value) - 1;
        reg.SetGrupoName(c.Grupo, c.GrupoName, KEY_WOW64_32KEY);
        return reg.RegQueryValueW(c.Name, c.Grupo, REG_SZ, value, &length) ? std::string(value) : "";
    };
    for (const auto* table : {cases, kept}) {
        for (int i = 0; i < 2; ++i) {
            TVarnoRegedit reg;
            ASSERT_TRUE(reg.SetGrupoName(table[i].Grupo, table[i].GrupoName, KEY_WOW64_32KEY));
            ASSERT_TRUE(reg.RegSetValueW(table[i].Name, table[i].Grupo, REG_SZ, table[i].Value,
                                         static_cast<DWORD>(strlen(table[i].Value) + 1)));
        }
        ASSERT_EQ(DllInstall(TRUE, nullptr), S_OK);
        for (int i = 0; i < 2; ++i) {
            const TCase& c = table[i];
            std::string after = stored(c), plain;
            EXPECT_EQ(c.Protected, platIsProtectedText(after.c_str())) << c.Name << " " << after;
            ASSERT_TRUE(platRevealSecretText(after.c_str(), plain)) << c.Name;
            std::string expected;
            ASSERT_TRUE(platRevealSecretText(c.Value, expected));
            EXPECT_EQ(expected, plain) << c.Name;
            if (table == kept) {
                EXPECT_EQ(std::string(c.Value), after) << c.Name;
            }
        }
        // Once more: what is protected stays byte for byte.
        std::string first = stored(table[0]) + stored(table[1]);
        ASSERT_EQ(DllInstall(TRUE, nullptr), S_OK);
        EXPECT_EQ(first, stored(table[0]) + stored(table[1]));
    }
    ASSERT_EQ(DllInstall(FALSE, nullptr), S_OK);
}

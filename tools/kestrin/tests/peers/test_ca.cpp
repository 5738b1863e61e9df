/*
 * Makes the test certificates by running the CA script through the shell, either into a given
 * folder or, for test_ca(), once per process into a fresh temporary folder that is removed at
 * exit.
 */
#include "test_ca.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace kestrin::testing {

bool make_test_ca(const std::string& dir) {
    const std::string cmd = std::string("'") + KESTRIN_TEST_CA_SCRIPT + "' '" + dir + "'";
    return std::system(cmd.c_str()) == 0;  // NOLINT: test-only, fixed script path
}

const TestCa& test_ca() {
    static TestCa ca;
    static std::once_flag once;
    std::call_once(once, [] {
        std::string templ = (std::filesystem::temp_directory_path() / "kestrin-test-ca.XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so templ holds the real folder name afterwards.
        if (mkdtemp(templ.data()) == nullptr || !make_test_ca(templ)) {
            std::fprintf(stderr, "cannot make the test CA in %s\n", templ.c_str());
            std::abort();
        }
        ca.dir = templ;
        ca.ca = templ + "/ca.pem";
        ca.server_cert = templ + "/server.pem";
        ca.server_key = templ + "/server.key";
        ca.expired_cert = templ + "/expired.pem";
        ca.expired_key = templ + "/expired.key";
        ca.wrongname_cert = templ + "/wrongname.pem";
        ca.wrongname_key = templ + "/wrongname.key";
        // Kept as a static because the atexit handler must be a captureless function.
        static const std::string keep = templ;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(keep, ec);
        });
    });
    return ca;
}

std::string source_root() { return KESTRIN_SOURCE_ROOT; }

}  // namespace kestrin::testing

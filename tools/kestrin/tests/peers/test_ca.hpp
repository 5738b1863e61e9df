// The test certificates of the loopback peers, made once per test process by
// certs/make-test-ca.sh into a temporary folder.
#pragma once

#include <string>

namespace kestrin::testing {

struct TestCa {
    std::string dir;
    std::string ca;                             // trust anchor for the clients under test
    std::string server_cert, server_key;        // localhost, 127.0.0.1, ::1
    std::string expired_cert, expired_key;      // same names, expired
    std::string wrongname_cert, wrongname_key;  // wrong.example only
};

// Made on first use; aborts the process when the script fails (no test can run without it).
const TestCa& test_ca();

// Runs the script into `dir`; false on failure.
bool make_test_ca(const std::string& dir);

// Root of the source tree (for the node peer and its node_modules).
std::string source_root();

}  // namespace kestrin::testing

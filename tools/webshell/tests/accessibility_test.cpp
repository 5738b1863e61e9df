// The accessibility bus the web process's sandbox is handed, as AT_SPI_BUS_ADDRESS gives it: a bus
// whose local socket does not answer is set aside ("disabled:") with a WARN line; one that
// answers, a list with one that answers, an address that is not local, and an address already
// disabled stay as they are.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend.hpp"
#include "kestrin/log.hpp"
#include "support/log_watch.hpp"

namespace webshell::gtk {
namespace {

namespace fs = std::filesystem;

constexpr const char* guid = "d4f3fe248c10a58925fd8c8a6b212f98";

// A unix socket bound at `path`; listening when asked, otherwise closed at once (the file stays,
// as a dead bus leaves it).
int bound_socket(const fs::path& path, bool listening) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << path;
    if (!listening) {
        close(fd);
        return -1;
    }
    EXPECT_EQ(listen(fd, 4), 0);
    return fd;
}

// A loopback TCP port on which nothing listens.
int closed_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

class AccessibilityBus : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* value = std::getenv("AT_SPI_BUS_ADDRESS")) saved_ = value;
        char folder[] = "/tmp/webshell-a11y-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        dir_ = folder;
    }
    void TearDown() override {
        if (listener_ >= 0) close(listener_);
        if (saved_) {
            setenv("AT_SPI_BUS_ADDRESS", saved_->c_str(), 1);
        } else {
            unsetenv("AT_SPI_BUS_ADDRESS");
        }
        fs::remove_all(dir_);
    }

    // Runs the check with AT_SPI_BUS_ADDRESS set to `address`; answers what it is afterwards and
    // the WARN lines logged.
    std::string check(const std::string& address, std::vector<std::string>& warnings) {
        setenv("AT_SPI_BUS_ADDRESS", address.c_str(), 1);
        kestrin::log::ScopedCapture capture;
        settle_accessibility_bus();
        warnings = capture->messages(kestrin::log::Level::Warn, log_target);
        const char* after = std::getenv("AT_SPI_BUS_ADDRESS");
        return after ? after : "(unset)";
    }

    std::optional<std::string> saved_;
    fs::path dir_;
    int listener_ = -1;
};

TEST_F(AccessibilityBus, ALocalSocketThatDoesNotAnswerIsSetAside) {
    kestrin::testing::expect_log("does not answer: the web view goes without one");
    bound_socket(dir_ / "dead", false);
    const std::string cases[] = {
        // The folder itself is gone (a removed home or runtime folder): WebKit's sandbox cannot
        // even start with it.
        "unix:path=" + (dir_ / "gone" / "bus_0").string() + ",guid=" + guid,
        // The folder is there, the socket is not.
        "unix:path=" + (dir_ / "bus_0").string(),
        // The socket file of a bus that has ended.
        "unix:path=" + (dir_ / "dead").string(),
        "unix:abstract=" + (dir_ / "nobody-listens").string(),
        // Every address of a list.
        "unix:path=" + (dir_ / "gone" / "a").string() + ";unix:path=" + (dir_ / "dead").string(),
    };
    for (const auto& address : cases) {
        std::vector<std::string> warnings;
        EXPECT_EQ(check(address, warnings), "disabled:") << address;
        ASSERT_EQ(warnings.size(), 1u) << address;
        EXPECT_NE(warnings[0].find(address), std::string::npos) << warnings[0];
        EXPECT_NE(warnings[0].find("does not answer"), std::string::npos) << warnings[0];
    }
}

TEST_F(AccessibilityBus, ABusThatAnswersIsKept) {
    listener_ = bound_socket(dir_ / "bus_0", true);
    const std::string live = "unix:path=" + (dir_ / "bus_0").string();
    const std::string cases[] = {
        live,
        live + ",guid=" + guid,
        // One address of the list answers: the bus is there.
        "unix:path=" + (dir_ / "gone" / "a").string() + ";" + live,
    };
    for (const auto& address : cases) {
        std::vector<std::string> warnings;
        EXPECT_EQ(check(address, warnings), address);
        EXPECT_TRUE(warnings.empty()) << address;
    }
}

TEST_F(AccessibilityBus, AnAddressThatIsNotLocalOrAlreadyDisabledStays) {
    const std::string tcp = "tcp:host=127.0.0.1,port=" + std::to_string(closed_port());
    const std::string cases[] = {
        tcp,
        "unix:path=" + (dir_ / "gone" / "a").string() + ";" + tcp,
        "disabled:",
    };
    for (const auto& address : cases) {
        std::vector<std::string> warnings;
        EXPECT_EQ(check(address, warnings), address);
        EXPECT_TRUE(warnings.empty()) << address;
    }
}

}  // namespace
}  // namespace webshell::gtk

/*
 * Tests readWholeFile and isReadableFile against the many kinds of thing a path can name. Contents
 * come back only for a regular file of at most kMaxFileSize bytes that the process may read, and
 * nothing otherwise. The two helpers must agree in each case. A fixture gives each test process a
 * scratch directory and, where a case needs one, a listening Unix socket that it closes again.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;

namespace {

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid in the name keeps concurrently running test processes from sharing a directory.
        dir_ = fs::temp_directory_path() / ("files-test-" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (socket_ >= 0) close(socket_);
        fs::remove_all(dir_);
    }
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    void bindSocket(const std::string& path) {
        socket_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most sun_path's size minus one, so the zeroed last byte stays as terminator; a
        // longer path would be cut short.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        // Binding creates the socket file at path, which the case then tries to read.
        ASSERT_EQ(bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(socket_, 1), 0);
    }
    fs::path dir_;
    int socket_ = -1;
};

void writeFile(const std::string& path, const std::string& contents) {
    // Binary mode writes the contents byte for byte; the temporary stream is flushed and closed at
    // the end of the statement.
    std::ofstream(path, std::ios::binary) << contents;
}

}  // namespace

// Whatever a path names, the read comes back at once with the contents of a small regular file
// or with nothing: endless devices, pipes without writers and huge files cost nothing.
TEST_F(FilesTest, OnlySmallRegularFilesAreReadWhateverThePathNames) {
    struct Case {
        const char* behaviour;
        std::function<void(const std::string& path)> make;
        std::optional<std::string> contents;
    };
    // kMaxFileSize bytes, the largest accepted size; one byte more is refused below.
    const std::string atCap(platform::kMaxFileSize, 'x');
    const std::vector<Case> cases = {
        {"a regular file", [](const std::string& p) { writeFile(p, "{}"); }, "{}"},
        {"an empty file", [](const std::string& p) { writeFile(p, ""); }, ""},
        {"a file of exactly the largest size", [&](const std::string& p) { writeFile(p, atCap); }, atCap},
        // Read past the size it reports, as a file that grew since being opened would be.
        {"a link to a file that reports no size",
         [](const std::string& p) { fs::create_symlink("/proc/sys/kernel/ostype", p); }, "Linux\n"},
        {"a link to a regular file",
         [this](const std::string& p) {
             writeFile(at("target"), "{}");
             fs::create_symlink(at("target"), p);
         },
         "{}"},
        {"a file one byte over the largest size",
         [&](const std::string& p) { writeFile(p, atCap + "x"); }, std::nullopt},
        {"a sparse file of a gibibyte", [](const std::string& p) { writeFile(p, ""); fs::resize_file(p, 1ull << 30); },
         std::nullopt},
        {"a link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }, std::nullopt},
        {"a link to /dev/urandom", [](const std::string& p) { fs::create_symlink("/dev/urandom", p); }, std::nullopt},
        {"a FIFO without a writer", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, std::nullopt},
        {"a listening Unix socket", [this](const std::string& p) { bindSocket(p); }, std::nullopt},
        {"a directory", [](const std::string& p) { fs::create_directory(p); }, std::nullopt},
        {"nothing at all", [](const std::string&) {}, std::nullopt},
        {"a dangling link", [this](const std::string& p) { fs::create_symlink(at("gone"), p); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        const std::string path = at("subject");
        c.make(path);
        EXPECT_EQ(platform::readWholeFile(path), c.contents);
        // isReadableFile must agree with whether readWholeFile returned contents.
        EXPECT_EQ(platform::isReadableFile(path), c.contents.has_value());
        // The socket is closed and the path removed so that the next case can reuse the same name.
        if (socket_ >= 0) close(socket_), socket_ = -1;
        fs::remove_all(path);
        fs::remove_all(at("target"));
    }
}

TEST_F(FilesTest, AFileThatTheProcessMayNotReadIsNotReadable) {
    // Root bypasses permission bits, so the expectation would not hold.
    if (geteuid() == 0) GTEST_SKIP() << "root may read any file";
    const std::string path = at("private");
    writeFile(path, "{}");
    // perms::none clears every permission bit, including the owner's read bit.
    fs::permissions(path, fs::perms::none);
    EXPECT_FALSE(platform::isReadableFile(path));
    EXPECT_EQ(platform::readWholeFile(path), std::nullopt);
}

/*
 * Gives tests scratch state that undoes itself when it goes out of scope: a directory with helpers
 * to fill it, and an environment variable override. Both do their set-up in the constructor and
 * their undoing in the destructor, and neither can be copied, so the undoing happens once.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vantrel::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vantrel-test-XXXXXX";
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string and holds the real path afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        // With an error code passed in, a failed removal is reported there instead of being thrown
        // out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }

    // Writes `content` to `name` inside the directory with the given permission bits.
    std::filesystem::path write(std::string_view name, std::string_view content,
                                std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_write) const {
        const std::filesystem::path file = path_ / name;
        {
            // The inner block closes the stream, and so flushes it, before the permissions are set
            // and the path is returned.
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out.write(content.data(), static_cast<std::streamsize>(content.size()));
        }
        std::filesystem::permissions(file, mode);
        return file;
    }

    std::filesystem::path write_script(std::string_view name, std::string_view body) const {
        using std::filesystem::perms;
        return write(name, "#!/bin/sh\n" + std::string(body) + "\n",
                     perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                         perms::others_exec);
    }

private:
    std::filesystem::path path_;
};

// Sets an environment variable for the life of the object, then restores what was there.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
        // The old value is copied because the pointer from getenv may not survive the setenv that
        // follows.
        if (const char* old = std::getenv(name_.c_str())) {
            old_ = old;
            had_old_ = true;
        }
        set(value);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() { set(had_old_ ? old_.c_str() : nullptr); }

private:
    void set(const char* value) {
        // A null value means "not set", which differs from an empty string.
        if (value) {
            ::setenv(name_.c_str(), value, 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

    std::string name_;
    std::string old_;
    // Tells a variable that was empty from one that was absent, so the destructor knows whether to
    // set or unset it.
    bool had_old_ = false;
};

} // namespace vantrel::testing

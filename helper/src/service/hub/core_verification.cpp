#include "service/hub/core_verification.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/system.hpp"
#include "service/hub/core_digest.hpp"

namespace vantrel {

namespace {

struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

// The parent of an absolute path; "/" and names without a slash have none.
std::optional<std::string> parent_of(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos || path == "/") {
        return std::nullopt;
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string joined(const std::string& directory, std::string_view name) {
    std::string path = directory;
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    path += name;
    return path;
}

} // namespace

Result<std::string> running_executable_path() {
    Result<std::string> path = sys::process_executable();
    if (!path && path.error().os_error() == ENOENT) {
        return fail("no /proc/self/exe available. Is /proc mounted?");
    }
    return path;
}

Result<std::string> core_path() {
    std::string helper = TRY(running_executable_path());
    auto directory = parent_of(helper);
    if (!directory) {
        return fail("helper executable has no parent directory");
    }
    return joined(*directory, CORE_EXECUTABLE_NAME);
}

Result<std::string> sha256_hex(int fd) {
    // Digests run on pool threads that may still be ending while the process exits, so
    // libcrypto must not free its locks and tables in an exit handler under them. This is
    // the first libcrypto call of the process, which is when the choice can still be made.
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) {
        return fail("cannot start a SHA-256 digest");
    }
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return fail("cannot start a SHA-256 digest");
    }
    std::array<char, 4096> buffer;
    while (const std::size_t got = TRY(sys::read(fd, buffer))) {
        if (EVP_DigestUpdate(context.get(), buffer.data(), got) != 1) {
            return fail("cannot update a SHA-256 digest");
        }
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
    unsigned int digest_length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &digest_length) != 1) {
        return fail("cannot finish a SHA-256 digest");
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    text.reserve(digest_length * 2);
    for (unsigned int i = 0; i < digest_length; ++i) {
        text += HEX[digest[i] >> 4];
        text += HEX[digest[i] & 0x0F];
    }
    return text;
}

Result<VerifiedCore> verify_core() {
    std::string path = TRY(core_path());
    // core_path() always ends in "/VantrelCore", so the parent exists.
    std::string directory = parent_of(path).value_or("/");

    UniqueFd file = TRY(sys::open(path, O_RDONLY));
    std::string digest = TRY(sha256_hex(file.get()));
    if (digest != expected_core_sha256()) {
        return fail("Core executable SHA256 mismatch");
    }
    return VerifiedCore{std::move(path), std::move(directory), std::move(file)};
}

} // namespace vantrel

#include "service/hub/sha256.hpp"

#include <array>
#include <dlfcn.h>
#include <memory>
#include <mutex>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <optional>

#include "base/system.hpp"

namespace vantrel {

namespace {

// The digest functions of libcrypto. The library is loaded by the first digest, not when the
// helper starts: the helper spends its life idle and hashes only when a Core starts, and the
// mapped library costs about 1.4 MB of resident memory from the moment it is loaded.
struct Libcrypto {
    decltype(&OPENSSL_init_crypto) init_crypto;
    decltype(&EVP_MD_CTX_new) md_ctx_new;
    decltype(&EVP_MD_CTX_free) md_ctx_free;
    decltype(&EVP_sha256) sha256;
    decltype(&EVP_DigestInit_ex) digest_init;
    decltype(&EVP_DigestUpdate) digest_update;
    decltype(&EVP_DigestFinal_ex) digest_final;
};

template <class Function>
bool resolve(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}

// A failed load (no descriptor left, say) is not kept: the next start tries again.
Result<const Libcrypto*> libcrypto() {
    static std::mutex mutex;
    static std::optional<Libcrypto> loaded;
    std::lock_guard lock(mutex);
    if (loaded) {
        return &*loaded;
    }
    // The library this helper was built against, by its soname.
    static const std::string name = "libcrypto.so." + std::to_string(OPENSSL_VERSION_MAJOR);
    // Never unloaded: pool threads may still be in a digest while the process exits.
    void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (library == nullptr) {
        const char* error = ::dlerror();
        return fail(ErrorChain("cannot start a SHA-256 digest", {error != nullptr ? error : "cannot load " + name}));
    }
    Libcrypto functions{};
    if (!resolve(library, "OPENSSL_init_crypto", functions.init_crypto) ||
        !resolve(library, "EVP_MD_CTX_new", functions.md_ctx_new) ||
        !resolve(library, "EVP_MD_CTX_free", functions.md_ctx_free) ||
        !resolve(library, "EVP_sha256", functions.sha256) ||
        !resolve(library, "EVP_DigestInit_ex", functions.digest_init) ||
        !resolve(library, "EVP_DigestUpdate", functions.digest_update) ||
        !resolve(library, "EVP_DigestFinal_ex", functions.digest_final)) {
        ::dlclose(library);
        return fail(ErrorChain("cannot start a SHA-256 digest", {name + " lacks a digest function"}));
    }
    // Digests run on pool threads that may still be ending while the process exits, so
    // libcrypto must not free its locks and tables in an exit handler under them. This is
    // the first libcrypto call of the process, which is when the choice can still be made.
    if (functions.init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) {
        return fail("cannot start a SHA-256 digest");
    }
    loaded = functions;
    return &*loaded;
}

} // namespace

Result<std::string> sha256_hex(int fd) {
    const Libcrypto& crypto = *TRY(libcrypto());
    auto free_context = [&crypto](EVP_MD_CTX* context) { crypto.md_ctx_free(context); };
    std::unique_ptr<EVP_MD_CTX, decltype(free_context)> context(crypto.md_ctx_new(), free_context);
    if (!context || crypto.digest_init(context.get(), crypto.sha256(), nullptr) != 1) {
        return fail("cannot start a SHA-256 digest");
    }
    std::array<char, 4096> buffer;
    while (const std::size_t got = TRY(sys::read(fd, buffer))) {
        if (crypto.digest_update(context.get(), buffer.data(), got) != 1) {
            return fail("cannot update a SHA-256 digest");
        }
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
    unsigned int digest_length = 0;
    if (crypto.digest_final(context.get(), digest.data(), &digest_length) != 1) {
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

} // namespace vantrel

/*
 * Repairs UTF-8 and trims white space with ICU, and makes hex digests with OpenSSL; the functions
 * share no state.
 */
#include "sidecar/text_support.hpp"

#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

namespace tovrel::sidecar::detail {

std::string utf8_lossy(std::string_view bytes) {
    if (bytes.empty()) return {};
    UErrorCode status = U_ZERO_ERROR;
    int32_t units = 0;
    int32_t substitutions = 0;
    const auto length = static_cast<int32_t>(bytes.size());
    // This first pass has no buffer and just counts the UTF-16 units and the substitutions. ICU
    // reports the missing room as an error, and its functions do nothing when entered with a
    // failed status, hence the resets before later calls.
    u_strFromUTF8WithSub(nullptr, 0, &units, bytes.data(), length, 0xFFFD, &substitutions, &status);
    // Nothing was replaced, so the input is already valid and is copied without a round trip
    // through UTF-16.
    if (substitutions == 0) return std::string(bytes);
    status = U_ZERO_ERROR;
    std::vector<UChar> wide(static_cast<std::size_t>(units));
    u_strFromUTF8WithSub(wide.data(), units, nullptr, bytes.data(), length, 0xFFFD, nullptr,
                         &status);
    if (U_FAILURE(status)) return {};
    status = U_ZERO_ERROR;
    int32_t out_length = 0;
    u_strToUTF8(nullptr, 0, &out_length, wide.data(), units, &status);
    std::string out(static_cast<std::size_t>(out_length), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), out_length, nullptr, wide.data(), units, &status);
    return U_FAILURE(status) ? std::string() : out;
}

std::string_view trim_white_space(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto n = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < n) {
        int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(s, next, n, c);
        // A negative c marks a malformed sequence, which ends the trimming just as a visible
        // character does.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    int32_t end = n;
    // The bound is begin, not 0: for text that is all white space begin equals n, the loop is
    // skipped and the result is empty.
    while (end > begin) {
        int32_t prev = end;
        UChar32 c = 0;
        U8_PREV(s, 0, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        // The high half comes first, so the byte 0xA3 gives a3.
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0f];
    }
    return out;
}

}  // namespace tovrel::sidecar::detail

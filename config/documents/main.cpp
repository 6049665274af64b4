// Build step: writes the capability document and the permission manifest document from the
// permission tables, for the build to embed.
//   tovrel-permission-documents CAPABILITY_OUT MANIFESTS_OUT

#include <cstdio>
#include <exception>
#include <fstream>

#include "config/documents/write_documents.hpp"

namespace {

bool write(const char* path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s CAPABILITY_OUT MANIFESTS_OUT\n", argv[0]);
        return 2;
    }
    using namespace tovrel::config;
    try {
        if (!write(argv[1], documents::capability_document(kCapability)) ||
            !write(argv[2], documents::manifest_document(kManifests))) {
            std::fprintf(stderr, "cannot write the permission documents\n");
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "permission documents: %s\n", e.what());
        return 1;
    }
    return 0;
}

// ota-write-loop PATH: replaces the state file at PATH with one of two large documents, then
// the other, until it is killed.

#include <cstdio>

#include "sidecar_overlay/sidecar_overlay.hpp"
#include "write_loop_documents.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ota-write-loop PATH\n");
        return 2;
    }
    using namespace tovrel;
    const json::Value docs[2] = {testing::write_loop_document('a'),
                                 testing::write_loop_document('b')};
    const platform::StandardFiles files;
    for (unsigned i = 0;; ++i) {
        auto written = sidecar_overlay::write_json_atomic(files, argv[1], docs[i % 2]);
        if (!written) {
            std::fprintf(stderr, "%s\n", written.error().c_str());
            return 1;
        }
    }
}

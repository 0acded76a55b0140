// unpack_bench ROOT LAYER...: applies the layer files onto ROOT with the image unpacker, then prints
// the peak resident memory in KiB on standard error.
#include <cstdio>
#include <sys/resource.h>
#include <sys/stat.h>

#include "oci/layer.h"
#include "oci/stream.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: unpack_bench ROOT LAYER...\n");
        return 2;
    }
    ::mkdir(argv[1], 0755);
    kiv::oci::Unpacker u;
    u.root = argv[1];
    u.chown = ::geteuid() == 0;
    for (int i = 2; i < argc; i++) {
        auto f = kiv::oci::FileReader::open(argv[i]);
        if (!f) {
            std::fprintf(stderr, "%s\n", f.error().msg.c_str());
            return 1;
        }
        if (auto r = u.apply(**f); !r) {
            std::fprintf(stderr, "%s: %s\n", argv[i], r.error().msg.c_str());
            return 1;
        }
    }
    u.finish();
    struct rusage ru;
    ::getrusage(RUSAGE_SELF, &ru);
    std::fprintf(stderr, "maxrss_kib %ld\n", ru.ru_maxrss);
    return 0;
}

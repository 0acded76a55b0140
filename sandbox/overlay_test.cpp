#include "sandbox/overlay.h"

#include <gtest/gtest.h>

namespace kivrun {
namespace {

TEST(Overlay, SeparatorsInPaths) {
    EXPECT_EQ(overlayOptions("/l", "/u,x", "/w:y\\z"), "lowerdir=/l,upperdir=/u\\,x,workdir=/w\\:y\\\\z");
    // fuse-overlayfs is not handed what it would split wrongly (no mount is tried).
    auto r = mountOverlayMode("/l:x", "/u", "/w", "/nonexistent-merged", true, "/usr/bin/fuse-overlayfs");
    ASSERT_FALSE(r);
    if (access("/dev/fuse", F_OK) == 0) {
        EXPECT_EQ(r.error().msg,
                  "overlay: kernel overlay skipped; fuse-overlayfs: the paths may not hold \",\", \":\" or \"\\\"");
    }
}

}  // namespace
}  // namespace kivrun

/*
 * Pins the exact JSON that specJSON and stateJSON produce and checks that the readers give back
 * what the writers wrote.
 */
#include "sandbox/records.h"

#include <gtest/gtest.h>

namespace kivrun {
namespace {

TEST(SpecRecord, LeavesOutEmptyKeysAndReadsBack) {
    Spec s;
    s.lower = "/.tarv/lower";
    s.upper = "/.tarv/kiv/upper";
    s.work = "/.tarv/kiv/work";
    s.merged = "/.tarv/merged";
    s.kivd = "/.tarv/kivd";
    s.env = {"PATH=/bin", "KIVD_TOKEN=t"};
    s.hostname = "tarvik-kiv";
    s.initOut = "/.tarv/kiv/init.json";
    s.noKernelOverlay = true;
    s.aptRoot = true;
    // With the optional strings empty, fuse, resolv, hosts and the shadow keys are absent, while
    // binds shows up as null.
    EXPECT_EQ(specJSON(s).dump(),
              R"({"lower":"/.tarv/lower","upper":"/.tarv/kiv/upper","work":"/.tarv/kiv/work","merged":"/.tarv/merged",)"
              R"("kivd":"/.tarv/kivd","binds":null,"env":["PATH=/bin","KIVD_TOKEN=t"],"hostname":"tarvik-kiv",)"
              R"("init_out":"/.tarv/kiv/init.json","root":false,"no_kernel_overlay":true,"apt_root":true})");

    s.fuse = "/.tarv/fuse-overlayfs";
    s.resolv = "/.tarv/resolv.conf";
    s.hosts = "/.tarv/kiv/hosts";
    s.binds = {{"/.tarv/b/0", "/p", false}, {"/.tarv/b/1", "/q", true}};
    s.shadowStore = "/s";
    s.shadows = {{"/s/0123456789ab", "/p/node_modules", false}};
    s.shadowProject = "/p";
    auto back = parseSpec(specJSON(s).dump());
    ASSERT_TRUE(back.has_value());
    // Spec has no operator==, so the round trip is compared through its serialised form.
    EXPECT_EQ(specJSON(*back), specJSON(s));
    // The first bind has ro false, so it carries no ro key; the second carries "ro":true.
    EXPECT_EQ(specJSON(s)["binds"].dump(), R"([{"src":"/.tarv/b/0","dst":"/p"},{"src":"/.tarv/b/1","dst":"/q","ro":true}])");

    // "[]" is valid JSON but not an object, and "{" does not parse; both must fail.
    EXPECT_FALSE(parseSpec("[]").has_value());
    EXPECT_FALSE(parseSpec("{").has_value());
}

TEST(StateRecord, KeysInOrder) {
    // Aggregate order follows State's fields: pid, port, launcher, idmap, overlay, image, started,
    // version, shadows, egress.
    State st{42, 7777, "bwrap", "subuid", "fuse", "img", 1700000000, "revuvev", {}, ""};
    // Empty shadows and egress are left out of the text.
    EXPECT_EQ(stateJSON(st).dump(),
              R"({"pid":42,"port":7777,"launcher":"bwrap","idmap":"subuid","overlay":"fuse","image":"img",)"
              R"("started":1700000000,"version":"revuvev"})");
    st.shadows = {"/p/node_modules"};
    st.egress = "farm";
    auto back = parseState(stateJSON(st).dump());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->shadows, st.shadows);
    EXPECT_EQ(back->egress, "farm");
    // A default report still lists all four keys, compactly and without a newline.
    EXPECT_EQ(initReportText({}), R"({"made":[],"ms":0,"overlay":"","shadows":[]})");
}

}  // namespace
}  // namespace kivrun

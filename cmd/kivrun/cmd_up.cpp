#include "cmd/kivrun/commands.h"

namespace kivrun {

using namespace std::chrono_literals;

Result<> cmdUp(Args args) {
    FlagSet fs("up");
    std::string kiv, store, image, kivd, portFile, launcher, bwrap, fuse, idmap, overlay, shadowStore;
    bool foreground = false;
    std::chrono::nanoseconds timeout;
    Multi shadows, shadowLazy, binds, roBinds, env;
    fs.stringVar(kiv, "kiv", "", "the kiv's folder (upper layer, state)");
    fs.stringVar(store, "store", "", "image store folder");
    fs.stringVar(image, "image", "", "image id (kivrun image)");
    fs.stringVar(kivd, "kivd", "", "kivd binary");
    fs.stringVar(portFile, "port-file", "", "host path of the file kivd writes its port to");
    fs.stringVar(launcher, "launcher", "auto", "auto|bwrap|unshare");
    fs.stringVar(bwrap, "bwrap", "", "bwrap to use");
    fs.stringVar(fuse, "fuse-overlayfs", "", "fuse-overlayfs to use");
    fs.stringVar(idmap, "idmap", "auto", "auto|single|subuid");
    fs.boolVar(foreground, "foreground", false, "stay attached (the WSL keeper): exit when stdin closes");
    fs.durationVar(timeout, "timeout", 30s, "wait this long for kivd");
    fs.stringVar(overlay, "overlay", "auto", "auto|fuse (fuse-overlayfs only)");
    fs.stringVar(shadowStore, "shadow-store", "", "the kiv's own store of build folders (shadows; as root only)");
    fs.multiVar(shadows, "shadow", "ID=DST: a build folder of the project bound from <shadow-store>/ID (repeat)");
    fs.multiVar(shadowLazy, "shadow-lazy",
                "DIR=MARKER[,MARKER]: a folder kivd may shadow mid-chat (repeat; default: required.json's)");
    fs.multiVar(binds, "bind", "SRC=DST (repeat)");
    fs.multiVar(roBinds, "ro-bind", "SRC=DST read-only (repeat)");
    fs.multiVar(env, "env", "K=V for kivd (repeat)");
    if (auto r = fs.parse(args); !r) return r;
    fs.scrub("env");
    if (kiv.empty() || store.empty() || image.empty() || kivd.empty() || portFile.empty())
        return fail("--kiv, --store, --image, --kivd and --port-file are needed");
    return notBuilt("up");
}

}  // namespace kivrun

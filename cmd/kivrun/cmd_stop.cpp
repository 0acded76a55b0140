/*
 * Ends a kiv and, for rm, deletes its folder. cmdStop holds the kiv's lock throughout, kills the
 * recorded process tree if it is alive, and drops state.json and the shadow records. When removal
 * is asked for and a plain delete fails, rmtreeViaNamespace runs this binary's rmtree inside a
 * bubblewrap user namespace mapped to the subordinate ids. Files owned by those ids become
 * deletable there, and the plain delete is then retried.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cmd/kivrun/commands.h"
#include "sandbox/host_facts.h"
#include "sandbox/launch.h"
#include "cmd/kivrun/maintain.h"
#include "sandbox/paths.h"
#include "sandbox/process.h"
#include "sandbox/process_tree.h"
#include "sandbox/state.h"
#include "sandbox/shadows.h"

namespace kivrun {

// Possible only with a subuid id map and a bwrap found; otherwise it fails at once.
Result<> rmtreeViaNamespace(const std::string& kiv, const std::string& bwrapFlag) {
    IDMap idmap = detectIDMap("auto");
    std::string bwrap = findBwrap(bwrapFlag);
    if (idmap.mode != "subuid" || bwrap.empty()) return fail("cannot remove files owned by other ids");

    int info[2], block[2];
    if (::pipe2(info, O_CLOEXEC) != 0) return kiv::failOS("pipe", "");
    kiv::Fd infoR(info[0]), infoW(info[1]);
    if (::pipe2(block, O_CLOEXEC) != 0) return kiv::failOS("pipe", "");
    kiv::Fd blockR(block[0]), blockW(block[1]);

    ProcessOptions opts;
    opts.inheritEnv = true;
    opts.fds = {{infoW.get(), 3}, {blockR.get(), 4}};
    auto pid = spawnProcess(bwrap,
                            {"--unshare-user", "--uid", "0", "--gid", "0", "--cap-add", "ALL", "--userns-block-fd", "4",
                             "--info-fd", "3", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--bind", kiv,
                             kiv, "--", selfExe(), "rmtree", kiv},
                            opts);
    if (!pid) return std::unexpected(pid.error());
    // The parent closes its copies of the child's pipe ends, so each pipe's far side belongs to
    // the child alone.
    infoW.reset();
    blockR.reset();
    // If the id mapping fails, the child's whole tree is killed before the error is returned.
    if (auto r = mapIDs(infoR.get(), blockW.get(), idmap); !r) {
        killTree(*pid);
        return r;
    }
    infoR.reset();
    blockW.reset();
    int status = 0;
    // The wait is retried while signals interrupt it.
    while (::waitpid(*pid, &status, 0) < 0) {
        if (errno != EINTR) return kiv::failOS("wait", bwrap);
    }
    // Only a normal exit with status 0 counts as success; anything else is described by waitText.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return fail(waitText(status));
}

// remove is false for stop and true for rm.
Result<> cmdStop(Args args, bool remove) {
    FlagSet fs("stop");
    std::string kiv, bwrap;
    fs.stringVar(kiv, "kiv", "", "the kiv's folder");
    fs.stringVar(bwrap, "bwrap", "", "bwrap to use");
    if (auto r = fs.parse(args); !r) return r;
    if (kiv.empty()) return fail("--kiv is needed");
    kiv = absPath(kiv);
    // The folder is deleted as a whole below: "/" would be the host's files.
    if (kiv == "/") return fail("--kiv / is not a kiv's folder");

    auto lock = lockKiv(kiv);
    if (!lock) return std::unexpected(lock.error());

    auto state = readState(kiv);
    bool wasRunning = alive(state, kiv);
    // A dead or missing record kills nothing; the state file and shadow records are still cleared.
    if (wasRunning) killTree(pid_t(state->pid));
    ::unlink((kiv + "/state.json").c_str());
    removeShadowMade(kiv);

    if (remove) {
        // On a second failure, the error joins both messages with "; ".
        if (auto first = removeTree(kiv); !first) {
            if (auto second = rmtreeViaNamespace(kiv, bwrap); !second)
                return fail(first.error().msg + "; " + second.error().msg);
            // rmtree empties the folder but leaves the folder itself, so a final plain delete
            // removes it.
            if (auto again = removeTree(kiv); !again) return again;
        }
    }
    nlohmann::json answer;
    answer["ok"] = true;
    answer["removed"] = remove;
    answer["was_running"] = wasRunning;
    emit(answer);
    return {};
}

}  // namespace kivrun

/*
 * Creates a terminal by starting a child process on a new pseudo-terminal and running four named
 * threads around it: the actor, the PTY writer, the PTY reader and the child waiter. The reader,
 * writer and waiter report to the actor through one bounded command channel, and the writer takes
 * its input from a second channel fed by the actor. A shared PtyCancel wakes the blocked PTY I/O
 * once the actor ends or shutdown gives up waiting. TerminalHandle keeps the command sender, the
 * shared description and the join handles, and its shutdown hangs the child up, stops the actor
 * and joins the threads against one deadline.
 */
#include "service/terminal.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "service/actor.h"

namespace vantor::service {

namespace {

using Commands = sync::Sender<TerminalCommand>;

}  // namespace

// The buffer is reused on every read, so each Output carries its own copy of only the bytes just
// read. EINTR retries the read. EIO and a zero-length read both count as end of file, since the
// master reports EIO once every slave descriptor is closed. ECANCELED ends the loop without a
// message, and any other error becomes ReadFailed.
void ptyReaderThread(Commands commands, PtyReader reader) {
    std::vector<uint8_t> buf(kPtyReadBytes);
    for (;;) {
        auto n = reader.read(buf);
        if (!n) {
            const int err = n.error().err;
            if (err == EINTR) continue;
            if (err == ECANCELED) return;  // the actor has ended; nobody wants the rest
            if (err == EIO) {
                commands.send({TerminalCommand::Eof{}});
            } else {
                commands.send({TerminalCommand::ReadFailed{n.error().what()}});
            }
            return;
        }
        if (*n == 0) {
            commands.send({TerminalCommand::Eof{}});
            return;
        }
        // A failed send means the actor no longer receives commands, so the reader stops instead
        // of reading output nobody will take.
        if (!commands.send({TerminalCommand::Output{Bytes(buf.begin(), buf.begin() + static_cast<long>(*n))}})) return;
    }
}

namespace {

// The loop ends when recv yields nothing, which happens once the writer channel has no sender
// left. Each chunk is written in full and then flushed. A cancelled write ends the thread quietly
// because cancellation only comes from the terminal's own teardown.
void ptyWriterThread(Commands commands, sync::Receiver<Bytes> input, PtyWriter writer) {
    while (auto bytes = input.recv()) {
        auto r = writer.writeAll(*bytes);
        if (r) r = writer.flush();
        if (!r) {
            if (r.error().err != ECANCELED)
                commands.send({TerminalCommand::WriteFailed{r.error().what()}});
            return;
        }
    }
}

// ChildExit holds either the exit code or the text of the wait error, so the actor gets exactly
// one ChildExited either way.
void childWaiterThread(Commands commands, PtyChild child) {
    auto code = child.wait();
    ChildExit exit;
    if (code)
        exit.value = *code;
    else
        exit.value = code.error().what();
    commands.send({TerminalCommand::ChildExited{std::move(exit)}});
}

void terminalActorThread(ActorInputs inputs, std::shared_ptr<PtyCancel> cancel) {
    // The id is copied first because inputs is moved into runTerminalActor and cannot be read
    // afterwards for the log line.
    const uint64_t id = inputs.id;
    auto r = runTerminalActor(std::move(inputs));
    if (!r) std::fprintf(stderr, "terminal %llu actor failed: %s\n", static_cast<unsigned long long>(id), r.error().what().c_str());
    // The master is closed now; waking the reader and writer lets their duplicates close too, so the
    // kernel hangs the terminal up even while a background job keeps the slave open.
    cancel->cancel();
}

// For example, prefix "vantor-pty-actor-" and id 7 give "vantor-pty-actor-7".
std::string threadName(const char* prefix, uint64_t id) { return prefix + std::to_string(id); }

// After a failed creation: one SIGHUP, then reap the child; one that outlives the wait is reaped
// by a detached thread so it never stays a zombie.
void hangUpAndReap(ChildSignaller signaller, PtyChild child) {
    (void)signaller.hangUp();
    if (auto waiter = sync::spawnNamed("vantor-pty-reap", [child]() mutable { (void)child.wait(); })) {
        // killGroup runs only if the reaping thread has not finished within kHangUpGrace of the
        // hang-up.
        if (!waiter->joinUntil(sync::Clock::now() + kHangUpGrace)) signaller.killGroup();
    }
}

}  // namespace

// The signaller and the join handles sit behind poison-aware mutexes. threads_ is an optional, so
// shutdown can take the handles exactly once.
TerminalHandle::TerminalHandle(sync::Sender<TerminalCommand> commands, std::shared_ptr<SharedInfo> info,
                               ChildSignaller signaller, std::vector<sync::JoinHandle> threads,
                               std::shared_ptr<PtyCancel> cancel)
    : commands_(std::move(commands)),
      info_(std::move(info)),
      signaller_("terminal signaller", std::move(signaller)),
      threads_("terminal join", std::move(threads)),
      cancel_(std::move(cancel)) {}

TerminalInfo TerminalHandle::info() const { return (*info_->readIgnorePoison()).clone(); }

Result<void> TerminalHandle::shutdown() {
    const auto start = sync::Clock::now();
    const auto deadline = start + kShutdownWait;
    // SIGHUP goes out before anything else, so the child's grace period is measured from the start
    // of shutdown.
    if (auto s = signaller_.lock()) (void)(**s).hangUp();
    TerminalCommand stop{TerminalCommand::Shutdown{}};
    (void)commands_.sendUntil(stop, deadline);
    std::vector<sync::JoinHandle> threads;
    {
        auto g = threads_.lock();
        if (!g) return std::unexpected(g.error());
        // The handles are moved out and the optional is cleared under the lock. A second shutdown
        // therefore finds an empty vector and returns at once.
        if (**g) threads = std::move(***g);
        (**g).reset();
    }
    if (threads.empty()) return {};
    threads[0].joinUntil(deadline);  // the actor; its end cancels the PTY I/O
    cancel_->cancel();                // and so does a stalled actor's deadline
    // The indexes follow spawnTerminal's push order of actor, writer, reader and waiter. With four
    // handles, this loop joins indexes 1 and 2, the writer and the reader.
    for (size_t i = 1; i + 1 < threads.size(); ++i) threads[i].joinUntil(deadline);
    // The waiter ends with the child. One that ignores SIGHUP would otherwise outlive the daemon.
    auto& waiter = threads.back();
    // The waiter's grace is counted from start, not from this line. If the actor took 0.4 s, the
    // waiter has 0.6 s left before killGroup, and then up to the 3 s deadline.
    if (!waiter.joinUntil(start + kHangUpGrace)) {
        if (auto s = signaller_.lock()) (**s).killGroup();
        waiter.joinUntil(deadline);
    }
    return {};  // threads still running past the deadline are left detached
}

Result<std::shared_ptr<TerminalHandle>> spawnTerminal(uint64_t id, protocol::CreateRequest request,
                                                       uint64_t historyLimit) {
    auto pair = openPtyPair(request.rows, request.cols);
    if (!pair) return std::unexpected(std::move(pair.error()).context("failed to open PTY"));

    ChildCommand cmd(request.program);
    for (const auto& a : request.args) cmd.arg(a);
    cmd.cwd(request.cwd);
    for (const auto& [k, v] : request.env) cmd.env(k, v);
    // These are set after the request's variables, so a request's TERM or COLORTERM is overridden,
    // as the test with TERM=dumb expects.
    cmd.env("TERM", "xterm-256color");
    cmd.env("COLORTERM", "truecolor");

    auto child = spawnChild(pair->slave, cmd);
    if (!child) return std::unexpected(std::move(child.error()).context("failed to spawn " + request.program));
    const std::optional<uint32_t> pid = child->processId();
    ChildSignaller signaller = child->signaller();

    auto reader = pair->master.duplicateReader();
    if (!reader) {
        { PtyPair closed = std::move(*pair); }
        hangUpAndReap(signaller, *child);
        return std::unexpected(std::move(reader.error()).context("failed to clone PTY reader"));
    }
    auto writer = pair->master.openWriter();
    if (!writer) {
        { PtyPair closed = std::move(*pair); }
        { PtyReader closed = std::move(*reader); }
        hangUpAndReap(signaller, *child);
        return std::unexpected(std::move(writer.error()).context("failed to take PTY writer"));
    }
    { PtySlave released = std::move(pair->slave); }

    TerminalInfo first;
    first.id = id;
    first.pid = pid;
    first.title = request.title;
    first.groupId = request.groupId;
    // The recorded command is the program followed by its arguments, in request order.
    first.command.push_back(request.program);
    first.command.insert(first.command.end(), request.args.begin(), request.args.end());
    first.cwd = request.cwd;
    first.cols = request.cols;
    first.rows = request.rows;
    first.lifecycle = TerminalLifecycle::running();
    // The same SharedInfo goes to the actor through ActorInputs, so the handle's info() reads what
    // the actor updates.
    auto info = std::make_shared<SharedInfo>("terminal info", std::move(first));

    auto [commands_tx, commands_rx] = sync::channel<TerminalCommand>(kCommandChannelCapacity);
    auto [writer_tx, writer_rx] = sync::channel<Bytes>(kWriterChannelCapacity);
    auto [started_tx, started_rx] = sync::oneshot<std::monostate>();
    // The canceller is taken before the master is moved into ActorInputs below.
    std::shared_ptr<PtyCancel> cancel = pair->master.canceller();

    // Past this point a failure also stops what was started: the actor through Shutdown (its end
    // cancels the PTY I/O), our own master duplicates, then the child by one SIGHUP and a reap.
    auto abandon = [&](Error e) -> std::unexpected<Error> {
        TerminalCommand stop{TerminalCommand::Shutdown{}};
        (void)commands_tx.trySend(stop);
        cancel->cancel();
        { PtyReader closed = std::move(*reader); }  // no-ops once a thread took them
        { PtyWriter closed = std::move(*writer); }
        hangUpAndReap(signaller, *child);
        return std::unexpected(std::move(e));
    };

    // The actor receives a copy of writer_tx and takes ownership of the master, so pair->master is
    // moved-from from here on.
    ActorInputs inputs{writer_tx, std::move(started_tx), std::move(commands_rx), std::move(pair->master), info,
                       historyLimit, id, request.cols, request.rows};
    auto actor = sync::spawnNamed(threadName("vantor-pty-actor-", id),
                                   [inputs = std::move(inputs), cancel]() mutable {
                                       terminalActorThread(std::move(inputs), cancel);
                                   });
    if (!actor) return abandon(std::move(actor.error()).context("failed to spawn terminal actor"));
    // recv fails when the actor drops its oneshot without reporting a start, for example when the
    // emulator cannot be created at width 0.
    if (!started_rx.recv()) return abandon(Error("terminal actor stopped during initialization"));

    auto writerThread = sync::spawnNamed(
        threadName("vantor-pty-writer-", id),
        [c = commands_tx, rx = std::move(writer_rx), w = std::move(*writer)]() mutable {
            ptyWriterThread(std::move(c), std::move(rx), std::move(w));
        });
    if (!writerThread) return abandon(std::move(writerThread.error()).context("failed to spawn terminal writer"));
    auto readerThread = sync::spawnNamed(threadName("vantor-pty-reader-", id),
                                           [c = commands_tx, r = std::move(*reader)]() mutable {
                                               ptyReaderThread(std::move(c), std::move(r));
                                           });
    if (!readerThread) return abandon(std::move(readerThread.error()).context("failed to spawn terminal reader"));
    auto waiterThread = sync::spawnNamed(threadName("vantor-pty-wait-", id),
                                           [c = commands_tx, ch = *child]() mutable {
                                               childWaiterThread(std::move(c), std::move(ch));
                                           });
    if (!waiterThread) return abandon(std::move(waiterThread.error()).context("failed to spawn terminal child waiter"));

    std::vector<sync::JoinHandle> threads;
    // This order is relied on by shutdown: index 0 is the actor and the last index is the child
    // waiter.
    threads.push_back(std::move(*actor));
    threads.push_back(std::move(*writerThread));
    threads.push_back(std::move(*readerThread));
    threads.push_back(std::move(*waiterThread));
    // Dropping the local writer sender leaves the actor's copy as the only one, so the writer
    // thread's recv ends when the actor lets go of it.
    writer_tx.reset();
    return std::make_shared<TerminalHandle>(std::move(commands_tx), std::move(info), std::move(signaller),
                                            std::move(threads), std::move(cancel));
}

}  // namespace vantor::service

/*
 * Runs one terminal on a single thread: commands come in on a channel and are handled in order, so
 * the emulator, output history, attachments and PTY master are touched only here. Output chunks
 * are merged into batches, appended to the history, and fed to the emulator. The emulator's queued
 * answers go to the PTY writer, and each batch is broadcast to subscribers with its history
 * offsets. The SharedInfo behind info_ is what other threads read; the actor writes size, offsets,
 * title, lifecycle and foreground process into it under its lock. Only a failed output batch ends
 * the loop with an error, and release runs on both ways out of run.
 */
#include "service/actor.h"

#include <optional>
#include <type_traits>

#include "ghostty/vt_terminal.h"
#include "service/attachments.h"
#include "service/foreground.h"
#include "service/output_history.h"

namespace vantor::service {

// One shared text, so a refused request and a failed actor report the same error.
Error writerStoppedError() { return Error("terminal writer stopped"); }

// takePtyWrites can fail on its own. The queue is taken whole, so after the first refused send the
// remaining answers are lost with the local vector.
Result<void> sendToWriter(ghostty::EffectsState& effects, sync::Sender<Bytes>& writer) {
    auto queued = effects.takePtyWrites();
    if (!queued) return std::unexpected(queued.error());
    for (auto& bytes : *queued) {
        if (!writer.send(std::move(bytes))) return std::unexpected(writerStoppedError());
    }
    return {};
}

namespace {

Error infoLockError() { return Error("terminal info lock poisoned"); }

// The send result is ignored on purpose.
template <class T>
void answer(Reply<T>& reply, Result<T> value) {
    reply.send(std::move(value));  // a requester that went away is not an error
}

class TerminalActor {
public:
    TerminalActor(ActorInputs in, ghostty::VtTerminal vt)
        : vt_(std::move(vt)),
          history_(in.historyLimit),
          master_(std::move(in.master)),
          writer_(std::move(in.writer)),
          started_(std::move(in.started)),
          info_(std::move(in.info)),
          commands_(std::move(in.commands)) {}

    // started_ is sent only once the emulator exists, because runTerminalActor creates it before
    // constructing the actor. A command held back by batching in pending_ is handled before the
    // next receive, which keeps the channel order.
    Result<void> run() {
        started_.send(std::monostate{});
        for (;;) {
            std::optional<TerminalCommand> cmd;
            if (pending_) {
                cmd = std::move(pending_);
                pending_.reset();
            } else {
                cmd = commands_.recv();
                // No command means every sender is gone, which ends the actor like Shutdown does.
                if (!cmd) break;
            }
            if (auto* out = std::get_if<TerminalCommand::Output>(&cmd->value)) {
                // An output batch that fails to feed or write back ends the actor; every other
                // command only fails its own reply.
                if (auto r = outputBatch(std::move(out->data)); !r) {
                    release();
                    return r;
                }
            } else if (std::holds_alternative<TerminalCommand::Shutdown>(cmd->value)) {
                break;
            } else {
                handle(std::move(*cmd));
            }
            // Checked after every command, so whichever of Eof and ChildExited arrives second
            // triggers the Exited event.
            if (eofSeen_) reportExit();
        }
        release();
        return {};
    }

private:
    // A short batch waits for more Output until one deadline fixed at the first chunk; the window
    // does not grow with each new chunk. A batch stops taking chunks once it reaches
    // kOutputBatchBytes, so it can end up to one chunk larger than that. Any other command ends
    // the batch and waits in pending_.
    Result<void> outputBatch(Bytes batch) {
        if (batch.size() < kOutputBatchBytes) {
            const auto deadline = sync::Clock::now() + kOutputBatchWindow;
            while (batch.size() < kOutputBatchBytes) {
                auto next = commands_.recvUntil(deadline);
                if (!next) break;  // window over, or no senders left (seen again by the next receive)
                if (auto* more = std::get_if<TerminalCommand::Output>(&next->value)) {
                    batch.insert(batch.end(), more->data.begin(), more->data.end());
                } else {
                    pending_ = std::move(*next);
                    break;
                }
            }
        }
        // The start offset is taken before the append, so the event covers the half-open range
        // from start to the new tail.
        const uint64_t start = history_.outputTail();
        history_.append(batch);
        // The history is appended before feeding, so the bytes stay recorded even when the
        // emulator refuses them.
        if (auto r = vt_->feed(batch); !r) return r;
        if (auto r = sendToWriter(vt_->effects(), writer_); !r) return r;
        // If the info lock cannot be taken, the offsets are not updated, but the batch is still
        // broadcast.
        if (auto w = info_->write()) {
            (*w)->outputHead = history_.outputHead();
            (*w)->outputTail = history_.outputTail();
        }
        // The batch is moved only here, after history and emulator are done with it.
        attachments_.broadcastEvent({TerminalEvent::Output{start, history_.outputTail(), std::move(batch)}});
        titleCheck();
        return {};
    }

    void titleCheck() {
        auto& fx = vt_->effects();
        // The flag is cleared before the title is read, so a failed read is not retried until the
        // emulator changes the title again.
        if (!fx.titleChanged) return;
        fx.titleChanged = false;
        auto title = vt_->title();
        if (!title) return;
        {
            auto w = info_->write();
            if (!w) return;
            // An unchanged title produces no event. The write lock is released when this block
            // ends, before the broadcast.
            if ((*w)->title == *title) return;
            (*w)->title = *title;
        }
        attachments_.broadcastEvent({TerminalEvent::TitleChanged{std::move(*title)}});
    }

    void setLifecycle(TerminalLifecycle lifecycle) {
        if (auto w = info_->write()) (*w)->lifecycle = std::move(lifecycle);
    }

    void reportExit() {
        // exitReported_ makes the report happen once. A later ChildExited only refills childExit_,
        // which is never used again, so the lifecycle keeps the first exit.
        if (exitReported_ || !childExit_) return;
        ChildExit exit = std::move(*childExit_);
        childExit_.reset();
        std::optional<uint32_t> code;
        // A ChildExit holds either an exit code or a failure message. A message gives a failed
        // lifecycle and an Exited event with no code.
        if (auto* c = std::get_if<uint32_t>(&exit.value)) {
            code = *c;
            setLifecycle(TerminalLifecycle::exited(code));
        } else {
            setLifecycle(TerminalLifecycle::failed(std::get<std::string>(exit.value)));
        }
        attachments_.broadcastEvent({TerminalEvent::Exited{code, history_.outputTail()}});
        exitReported_ = true;
    }

    Result<void> writeData(Bytes data) {
        if (!writer_.send(std::move(data))) return std::unexpected(writerStoppedError());
        return {};
    }

    // The PTY master is resized first, and its failure leaves everything unchanged. The emulator's
    // queued answers are sent even when its own resize failed, and only then is that failure
    // returned.
    Result<void> applySize(uint16_t cols, uint16_t rows) {
        if (auto r = master_->resize(rows, cols); !r) return r;
        auto vtResult = vt_->resize(cols, rows);
        if (auto r = sendToWriter(vt_->effects(), writer_); !r) return r;
        if (!vtResult) return vtResult;
        if (auto w = info_->write()) {
            (*w)->cols = cols;
            (*w)->rows = rows;
        }
        // The Resized event carries the attachments' generation and a freshly formatted checkpoint
        // of the screen at the new size.
        auto checkpoint = ghostty::formatTerminalScreen(*vt_, true);
        if (!checkpoint) return std::unexpected(checkpoint.error());
        attachments_.broadcastEvent({TerminalEvent::Resized{cols, rows, attachments_.generation(),
                                                             Bytes(checkpoint->begin(), checkpoint->end())}});
        return {};
    }

    Result<void> input(TerminalCommand::Input& cmd) {
        // inputStep checks the attachment before anything changes. A size that differs from
        // SharedInfo, or an unreadable info lock, resizes before the data is written.
        if (auto r = attachments_.inputStep(cmd.attachmentId); !r) return r;
        bool sameSize = false;
        if (auto r = info_->read()) sameSize = (*r)->cols == cmd.cols && (*r)->rows == cmd.rows;
        if (!sameSize) {
            if (auto r = applySize(cmd.cols, cmd.rows); !r) return r;
        }
        if (cmd.data) return writeData(std::move(*cmd.data));
        return {};
    }

    Result<TerminalSnapshot> snapshot() {
        // Both screen forms are formatted before the info lock is taken. The lock is held only
        // while the info is cloned.
        auto text = ghostty::formatTerminalScreen(*vt_, false);
        if (!text) return std::unexpected(text.error());
        auto checkpoint = ghostty::formatTerminalScreen(*vt_, true);
        if (!checkpoint) return std::unexpected(checkpoint.error());
        TerminalSnapshot snap;
        {
            auto r = info_->read();
            if (!r) return std::unexpected(infoLockError());
            snap.info = (*r)->clone();
        }
        auto x = vt_->getU16(ghostty::kKeyCursorX);
        if (!x) return std::unexpected(x.error());
        auto y = vt_->getU16(ghostty::kKeyCursorY);
        if (!y) return std::unexpected(y.error());
        snap.text = std::move(*text);
        snap.checkpoint.assign(checkpoint->begin(), checkpoint->end());
        snap.cursorX = *x;
        snap.cursorY = *y;
        return snap;
    }

    Result<TerminalRows> readRows(std::optional<uint16_t> rows) {
        auto lines = ghostty::readScreenRows(*vt_, rows);
        if (!lines) return std::unexpected(lines.error());
        TerminalRows out;
        auto r = info_->read();
        if (!r) return std::unexpected(infoLockError());
        out.info = (*r)->clone();
        auto x = vt_->getU16(ghostty::kKeyCursorX);
        if (!x) return std::unexpected(x.error());
        auto y = vt_->getU16(ghostty::kKeyCursorY);
        if (!y) return std::unexpected(y.error());
        // The read lock spans the clone and both cursor reads, so info and cursor come from one
        // moment. It is released before the rows are moved out.
        r->unlock();
        out.lines = std::move(*lines);
        out.cursorX = *x;
        out.cursorY = *y;
        return out;
    }

    // The slice comes before the change of controller: a refused offset must leave no controller
    // behind that has no stream and that nobody could detach.
    Result<AttachReply> attach(TerminalCommand::Attach& cmd) {
        // checkClaim validates the role and takeover without changing anything. The change itself
        // happens in claimControl, after the slice has succeeded.
        if (auto r = attachments_.checkClaim(cmd.attachmentId, cmd.role, cmd.takeover); !r)
            return std::unexpected(r.error());
        auto slice = sliceOutputHistory(history_, cmd.offset);
        if (!slice) return std::unexpected(slice.error());
        if (auto r = attachments_.claimControl(cmd.attachmentId, cmd.role, cmd.takeover); !r)
            return std::unexpected(r.error());
        return attachments_.addSubscriber(cmd.attachmentId, cmd.role, std::move(*slice));
    }

    void refreshInfo() {
        std::optional<std::string> process;
        // Without a foreground group, the process becomes nullopt. An event goes out only when the
        // stored value changes, and the request is answered either way.
        if (auto pgid = master_->foregroundGroup()) process = foregroundProcess(*pgid, master_->ttyPath());
        {
            auto w = info_->write();
            if (!w) return;
            if ((*w)->foregroundProcess == process) return;
            (*w)->foregroundProcess = process;
        }
        attachments_.broadcastEvent({TerminalEvent::ForegroundProcessChanged{std::move(process)}});
    }

    void handle(TerminalCommand cmd) {
        std::visit(
            [&](auto& c) {
                using C = std::decay_t<decltype(c)>;
                // Eof only sets the flag; reading the exit status is up to reportExit in run.
                if constexpr (std::is_same_v<C, TerminalCommand::Eof>) {
                    eofSeen_ = true;
                } else if constexpr (std::is_same_v<C, TerminalCommand::ReadFailed> ||
                                     std::is_same_v<C, TerminalCommand::WriteFailed>) {
                    // Read and write failures mark the terminal failed but keep the actor serving
                    // requests; with no Eof, no Exited event follows.
                    setLifecycle(TerminalLifecycle::failed(std::move(c.message)));
                } else if constexpr (std::is_same_v<C, TerminalCommand::ChildExited>) {
                    childExit_ = std::move(c.exit);
                } else if constexpr (std::is_same_v<C, TerminalCommand::RefreshInfo>) {
                    refreshInfo();
                    answer<void>(c.reply, {});
                } else if constexpr (std::is_same_v<C, TerminalCommand::Write>) {
                    // Write and Resize check the attachment first, and their reply carries either
                    // that refusal or the outcome of the action.
                    auto r = attachments_.checkWrite(c.attachmentId);
                    if (r) r = writeData(std::move(c.data));
                    answer(c.reply, std::move(r));
                } else if constexpr (std::is_same_v<C, TerminalCommand::Resize>) {
                    auto r = attachments_.checkWrite(c.attachmentId);
                    if (r) r = applySize(c.cols, c.rows);
                    answer(c.reply, std::move(r));
                } else if constexpr (std::is_same_v<C, TerminalCommand::Input>) {
                    answer(c.reply, input(c));
                } else if constexpr (std::is_same_v<C, TerminalCommand::Snapshot>) {
                    answer(c.reply, snapshot());
                } else if constexpr (std::is_same_v<C, TerminalCommand::ReadRows>) {
                    answer(c.reply, readRows(c.rows));
                } else if constexpr (std::is_same_v<C, TerminalCommand::Replay>) {
                    // Replay returns a slice without subscribing.
                    answer(c.reply, sliceOutputHistory(history_, c.offset));
                } else if constexpr (std::is_same_v<C, TerminalCommand::Attach>) {
                    answer(c.reply, attach(c));
                } else if constexpr (std::is_same_v<C, TerminalCommand::Detach>) {
                    // Detach has no reply. The serial goes to the attachments along with the id.
                    attachments_.detach(c.attachmentId, c.serial);
                }
            },
            cmd.value);
    }

    // The emulator goes first (terminal, then its effects), the command receiver last.
    void release() {
        vt_.reset();
        master_.reset();
        writer_.reset();
        childExit_.reset();
        // Releasing the attachments closes every subscriber stream, and the writer reset before it
        // closes the channel to the PTY writer.
        attachments_.release();
        // Swapping in an empty history frees the stored output while the member stays valid.
        history_ = OutputHistory(0);
        started_.reset();
        info_.reset();
        pending_.reset();
        commands_.reset();
    }

    // Optional, so release can destroy the emulator before the other members.
    std::optional<ghostty::VtTerminal> vt_;
    OutputHistory history_;
    std::optional<PtyMaster> master_;
    sync::Sender<Bytes> writer_;
    sync::ReplySender<std::monostate> started_;
    std::shared_ptr<SharedInfo> info_;
    sync::Receiver<TerminalCommand> commands_;
    Attachments attachments_;
    // At most one command, taken from the channel while a batch was being collected.
    std::optional<TerminalCommand> pending_;
    bool eofSeen_ = false;
    std::optional<ChildExit> childExit_;
    bool exitReported_ = false;
};

}  // namespace

// The emulator is created with the requested size and history limit before the actor exists.
Result<void> runTerminalActor(ActorInputs inputs) {
    auto vt = ghostty::VtTerminal::create(inputs.cols, inputs.rows, inputs.historyLimit);
    if (!vt) return std::unexpected(vt.error());  // the start-up sender closes unanswered
    TerminalActor actor(std::move(inputs), std::move(*vt));
    return actor.run();
}

}  // namespace vantor::service

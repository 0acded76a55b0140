#include "service/actor.h"

#include <optional>
#include <type_traits>

#include "ghostty/vt_terminal.h"
#include "service/attachments.h"
#include "service/foreground.h"
#include "service/output_history.h"

namespace vantor::service {

Error writer_stopped_error() { return Error("terminal writer stopped"); }

Result<void> send_to_writer(ghostty::EffectsState& effects, sync::Sender<Bytes>& writer) {
    auto queued = effects.take_pty_writes();
    if (!queued) return std::unexpected(queued.error());
    for (auto& bytes : *queued) {
        if (!writer.send(std::move(bytes))) return std::unexpected(writer_stopped_error());
    }
    return {};
}

namespace {

Error info_lock_error() { return Error("terminal info lock poisoned"); }

template <class T>
void answer(Reply<T>& reply, Result<T> value) {
    reply.send(std::move(value));  // a requester that went away is not an error
}

class TerminalActor {
public:
    TerminalActor(ActorInputs in, ghostty::VtTerminal vt)
        : vt_(std::move(vt)),
          history_(in.history_limit),
          master_(std::move(in.master)),
          writer_(std::move(in.writer)),
          started_(std::move(in.started)),
          info_(std::move(in.info)),
          commands_(std::move(in.commands)) {}

    Result<void> run() {
        started_.send(std::monostate{});
        for (;;) {
            std::optional<TerminalCommand> cmd;
            if (pending_) {
                cmd = std::move(pending_);
                pending_.reset();
            } else {
                cmd = commands_.recv();
                if (!cmd) break;
            }
            if (auto* out = std::get_if<TerminalCommand::Output>(&cmd->value)) {
                if (auto r = output_batch(std::move(out->data)); !r) {
                    release();
                    return r;
                }
            } else if (std::holds_alternative<TerminalCommand::Shutdown>(cmd->value)) {
                break;
            } else {
                handle(std::move(*cmd));
            }
            if (eof_seen_) report_exit();
        }
        release();
        return {};
    }

private:
    Result<void> output_batch(Bytes batch) {
        if (batch.size() < OUTPUT_BATCH_BYTES) {
            const auto deadline = sync::Clock::now() + OUTPUT_BATCH_WINDOW;
            while (batch.size() < OUTPUT_BATCH_BYTES) {
                auto next = commands_.recv_until(deadline);
                if (!next) break;  // window over, or no senders left (seen again by the next receive)
                if (auto* more = std::get_if<TerminalCommand::Output>(&next->value)) {
                    batch.insert(batch.end(), more->data.begin(), more->data.end());
                } else {
                    pending_ = std::move(*next);
                    break;
                }
            }
        }
        const uint64_t start = history_.output_tail();
        history_.append(batch);
        if (auto r = vt_->feed(batch); !r) return r;
        if (auto r = send_to_writer(vt_->effects(), writer_); !r) return r;
        if (auto w = info_->write()) {
            (*w)->output_head = history_.output_head();
            (*w)->output_tail = history_.output_tail();
        }
        attachments_.broadcast_event({TerminalEvent::Output{start, history_.output_tail(), std::move(batch)}});
        title_check();
        return {};
    }

    void title_check() {
        auto& fx = vt_->effects();
        if (!fx.title_changed) return;
        fx.title_changed = false;
        auto title = vt_->title();
        if (!title) return;
        {
            auto w = info_->write();
            if (!w) return;
            if ((*w)->title == *title) return;
            (*w)->title = *title;
        }
        attachments_.broadcast_event({TerminalEvent::TitleChanged{std::move(*title)}});
    }

    void set_lifecycle(TerminalLifecycle lifecycle) {
        if (auto w = info_->write()) (*w)->lifecycle = std::move(lifecycle);
    }

    void report_exit() {
        if (exit_reported_ || !child_exit_) return;
        ChildExit exit = std::move(*child_exit_);
        child_exit_.reset();
        std::optional<uint32_t> code;
        if (auto* c = std::get_if<uint32_t>(&exit.value)) {
            code = *c;
            set_lifecycle(TerminalLifecycle::exited(code));
        } else {
            set_lifecycle(TerminalLifecycle::failed(std::get<std::string>(exit.value)));
        }
        attachments_.broadcast_event({TerminalEvent::Exited{code, history_.output_tail()}});
        exit_reported_ = true;
    }

    Result<void> write_data(Bytes data) {
        if (!writer_.send(std::move(data))) return std::unexpected(writer_stopped_error());
        return {};
    }

    Result<void> apply_size(uint16_t cols, uint16_t rows) {
        if (auto r = master_->resize(rows, cols); !r) return r;
        auto vt_result = vt_->resize(cols, rows);
        if (auto r = send_to_writer(vt_->effects(), writer_); !r) return r;
        if (!vt_result) return vt_result;
        if (auto w = info_->write()) {
            (*w)->cols = cols;
            (*w)->rows = rows;
        }
        auto checkpoint = ghostty::format_terminal_screen(*vt_, true);
        if (!checkpoint) return std::unexpected(checkpoint.error());
        attachments_.broadcast_event({TerminalEvent::Resized{cols, rows, attachments_.generation(),
                                                             Bytes(checkpoint->begin(), checkpoint->end())}});
        return {};
    }

    Result<void> input(TerminalCommand::Input& cmd) {
        if (auto r = attachments_.input_step(cmd.attachment_id); !r) return r;
        bool same_size = false;
        if (auto r = info_->read()) same_size = (*r)->cols == cmd.cols && (*r)->rows == cmd.rows;
        if (!same_size) {
            if (auto r = apply_size(cmd.cols, cmd.rows); !r) return r;
        }
        if (cmd.data) return write_data(std::move(*cmd.data));
        return {};
    }

    Result<TerminalSnapshot> snapshot() {
        auto text = ghostty::format_terminal_screen(*vt_, false);
        if (!text) return std::unexpected(text.error());
        auto checkpoint = ghostty::format_terminal_screen(*vt_, true);
        if (!checkpoint) return std::unexpected(checkpoint.error());
        TerminalSnapshot snap;
        {
            auto r = info_->read();
            if (!r) return std::unexpected(info_lock_error());
            snap.info = (*r)->clone();
        }
        auto x = vt_->get_u16(ghostty::KEY_CURSOR_X);
        if (!x) return std::unexpected(x.error());
        auto y = vt_->get_u16(ghostty::KEY_CURSOR_Y);
        if (!y) return std::unexpected(y.error());
        snap.text = std::move(*text);
        snap.checkpoint.assign(checkpoint->begin(), checkpoint->end());
        snap.cursor_x = *x;
        snap.cursor_y = *y;
        return snap;
    }

    Result<TerminalRows> read_rows(std::optional<uint16_t> rows) {
        auto lines = ghostty::read_screen_rows(*vt_, rows);
        if (!lines) return std::unexpected(lines.error());
        TerminalRows out;
        auto r = info_->read();
        if (!r) return std::unexpected(info_lock_error());
        out.info = (*r)->clone();
        auto x = vt_->get_u16(ghostty::KEY_CURSOR_X);
        if (!x) return std::unexpected(x.error());
        auto y = vt_->get_u16(ghostty::KEY_CURSOR_Y);
        if (!y) return std::unexpected(y.error());
        r->unlock();
        out.lines = std::move(*lines);
        out.cursor_x = *x;
        out.cursor_y = *y;
        return out;
    }

    // The slice comes before the change of controller: a refused offset must leave no controller
    // behind that has no stream and that nobody could detach.
    Result<AttachReply> attach(TerminalCommand::Attach& cmd) {
        if (auto r = attachments_.checkClaim(cmd.attachment_id, cmd.role, cmd.takeover); !r)
            return std::unexpected(r.error());
        auto slice = slice_output_history(history_, cmd.offset);
        if (!slice) return std::unexpected(slice.error());
        if (auto r = attachments_.claim_control(cmd.attachment_id, cmd.role, cmd.takeover); !r)
            return std::unexpected(r.error());
        return attachments_.add_subscriber(cmd.attachment_id, cmd.role, std::move(*slice));
    }

    void refreshInfo() {
        std::optional<std::string> process;
        if (auto pgid = master_->foreground_group()) process = foregroundProcess(*pgid, master_->tty_path());
        {
            auto w = info_->write();
            if (!w) return;
            if ((*w)->foreground_process == process) return;
            (*w)->foreground_process = process;
        }
        attachments_.broadcast_event({TerminalEvent::ForegroundProcessChanged{std::move(process)}});
    }

    void handle(TerminalCommand cmd) {
        std::visit(
            [&](auto& c) {
                using C = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<C, TerminalCommand::Eof>) {
                    eof_seen_ = true;
                } else if constexpr (std::is_same_v<C, TerminalCommand::ReadFailed> ||
                                     std::is_same_v<C, TerminalCommand::WriteFailed>) {
                    set_lifecycle(TerminalLifecycle::failed(std::move(c.message)));
                } else if constexpr (std::is_same_v<C, TerminalCommand::ChildExited>) {
                    child_exit_ = std::move(c.exit);
                } else if constexpr (std::is_same_v<C, TerminalCommand::RefreshInfo>) {
                    refreshInfo();
                    answer<void>(c.reply, {});
                } else if constexpr (std::is_same_v<C, TerminalCommand::Write>) {
                    auto r = attachments_.check_write(c.attachment_id);
                    if (r) r = write_data(std::move(c.data));
                    answer(c.reply, std::move(r));
                } else if constexpr (std::is_same_v<C, TerminalCommand::Resize>) {
                    auto r = attachments_.check_write(c.attachment_id);
                    if (r) r = apply_size(c.cols, c.rows);
                    answer(c.reply, std::move(r));
                } else if constexpr (std::is_same_v<C, TerminalCommand::Input>) {
                    answer(c.reply, input(c));
                } else if constexpr (std::is_same_v<C, TerminalCommand::Snapshot>) {
                    answer(c.reply, snapshot());
                } else if constexpr (std::is_same_v<C, TerminalCommand::ReadRows>) {
                    answer(c.reply, read_rows(c.rows));
                } else if constexpr (std::is_same_v<C, TerminalCommand::Replay>) {
                    answer(c.reply, slice_output_history(history_, c.offset));
                } else if constexpr (std::is_same_v<C, TerminalCommand::Attach>) {
                    answer(c.reply, attach(c));
                } else if constexpr (std::is_same_v<C, TerminalCommand::Detach>) {
                    attachments_.detach(c.attachment_id, c.serial);
                }
            },
            cmd.value);
    }

    // The emulator goes first (terminal, then its effects), the command receiver last.
    void release() {
        vt_.reset();
        master_.reset();
        writer_.reset();
        child_exit_.reset();
        attachments_.release();
        history_ = OutputHistory(0);
        started_.reset();
        info_.reset();
        pending_.reset();
        commands_.reset();
    }

    std::optional<ghostty::VtTerminal> vt_;
    OutputHistory history_;
    std::optional<PtyMaster> master_;
    sync::Sender<Bytes> writer_;
    sync::ReplySender<std::monostate> started_;
    std::shared_ptr<SharedInfo> info_;
    sync::Receiver<TerminalCommand> commands_;
    Attachments attachments_;
    std::optional<TerminalCommand> pending_;
    bool eof_seen_ = false;
    std::optional<ChildExit> child_exit_;
    bool exit_reported_ = false;
};

}  // namespace

Result<void> run_terminal_actor(ActorInputs inputs) {
    auto vt = ghostty::VtTerminal::create(inputs.cols, inputs.rows, inputs.history_limit);
    if (!vt) return std::unexpected(vt.error());  // the start-up sender closes unanswered
    TerminalActor actor(std::move(inputs), std::move(*vt));
    return actor.run();
}

}  // namespace vantor::service

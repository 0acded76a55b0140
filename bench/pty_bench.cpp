// vantor-pty benchmarks (Google Benchmark):
// - protocol: encode and decode of one request and one response, next to sending the same frame
//   through a Unix socket pair (the cost the codec should stay small beside);
// - terminal: the actor taking output batches as the PTY reader sends them, next to feeding the
//   same batches to the emulator alone (the actor adds the history copy and its channel).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ghostty/vt_terminal.h"
#include "protocol/frame.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "service/actor.h"
#include "service/pty.h"
#include "service/foreground.h"
#include "service/registry.h"
#include "service/types.h"

namespace {

using namespace vantor;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "pty_bench: %s\n", what.c_str());
    std::exit(1);
}

// A typing-sized write: 64 bytes of input, base64.
protocol::Envelope writeEnvelope() {
    protocol::Request::Write w;
    w.id = 7;
    w.attachmentId = "a-0123456789abcdef";
    w.dataBase64 = std::string(88, 'Q');
    return protocol::Envelope{"0123456789abcdef0123456789abcdef", protocol::Request{w}};
}

protocol::TerminalInfo terminalInfo(uint64_t id) {
    protocol::TerminalInfo t;
    t.id = id;
    t.pid = 4242;
    t.title = "build: make -j8 (\xc3\xa9t\xc3\xa9)";
    t.groupId = "workspace-1";
    t.command = {"/bin/bash", "-l"};
    t.cwd = "/home/user/project";
    t.cols = 120;
    t.rows = 40;
    t.lifecycle = protocol::TerminalLifecycle::running();
    t.outputHead = 1000;
    t.outputTail = 123456;
    return t;
}

// A `list` answer with eight terminals.
protocol::Response terminalsResponse() {
    protocol::Response::Terminals ts;
    for (uint64_t i = 1; i <= 8; ++i) ts.terminals.push_back(terminalInfo(i));
    return protocol::Response{ts};
}

void BM_RequestEncodeDecode(benchmark::State& state) {
    const protocol::Envelope env = writeEnvelope();
    for (auto _ : state) {
        auto text = protocol::serializeEnvelope(env);
        if (!text) die("serialize_envelope failed");
        auto back = protocol::deserializeEnvelope(*text);
        if (!back) die("deserialize_envelope failed");
        benchmark::DoNotOptimize(back);
    }
}
BENCHMARK(BM_RequestEncodeDecode);

void BM_ResponseEncodeDecode(benchmark::State& state) {
    const protocol::Response resp = terminalsResponse();
    for (auto _ : state) {
        auto text = protocol::serializeResponseText(resp);
        if (!text) die("serialize_response_text failed");
        auto back = protocol::deserializeResponse(*text);
        if (!back) die("deserialize_response failed");
        benchmark::DoNotOptimize(back);
    }
}
BENCHMARK(BM_ResponseEncodeDecode);

// The two halves apart, to see which one a change moved.
void BM_ResponseEncode(benchmark::State& state) {
    const protocol::Response resp = terminalsResponse();
    size_t bytes = 0;
    for (auto _ : state) {
        auto text = protocol::serializeResponseText(resp);
        if (!text) die("serialize_response_text failed");
        bytes = text->size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_ResponseEncode);

void BM_ResponseDecode(benchmark::State& state) {
    const std::string text = *protocol::serializeResponseText(terminalsResponse());
    for (auto _ : state) {
        auto back = protocol::deserializeResponse(text);
        if (!back) die("deserialize_response failed");
        benchmark::DoNotOptimize(back);
    }
}
BENCHMARK(BM_ResponseDecode);

// One frame of the given message written to one end of a socket pair and read from the other.
void socketRoundTrip(benchmark::State& state, const std::string& payload) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) die("socketpair failed");
    for (auto _ : state) {
        if (!protocol::writeFrame(sv[0], payload)) die("write_frame failed");
        auto got = protocol::readFrame(sv[1]);
        if (!got) die("read_frame failed");
        benchmark::DoNotOptimize(got);
    }
    ::close(sv[0]);
    ::close(sv[1]);
}

void BM_RequestSocket(benchmark::State& state) { socketRoundTrip(state, *protocol::serializeEnvelope(writeEnvelope())); }
BENCHMARK(BM_RequestSocket);

void BM_ResponseSocket(benchmark::State& state) {
    socketRoundTrip(state, *protocol::serializeResponseText(terminalsResponse()));
}
BENCHMARK(BM_ResponseSocket);

// Terminal output in PTY-reader-sized chunks: plain text lines, or lines full of SGR colour changes.
std::vector<service::Bytes> outputChunks(bool colour, size_t total) {
    std::string text;
    unsigned n = 0;
    while (text.size() < total) {
        if (colour) {
            for (int w = 0; w < 10; ++w)
                text += "\x1b[38;5;" + std::to_string((n + w) % 256) + "m" + "word" + std::to_string(w) + "\x1b[0m ";
            text += "\r\n";
        } else {
            text += "line " + std::to_string(n) + ": the quick brown fox jumps over the lazy dog 0123456789\r\n";
        }
        ++n;
    }
    std::vector<service::Bytes> chunks;
    for (size_t i = 0; i < text.size(); i += service::kPtyReadBytes) {
        size_t len = std::min(service::kPtyReadBytes, text.size() - i);
        chunks.emplace_back(text.begin() + i, text.begin() + i + len);
    }
    return chunks;
}

constexpr size_t kOutputBytes = 32 << 20;
constexpr uint64_t kHistory = 8 << 20;
constexpr uint16_t kCols = 120, kRows = 40;

size_t totalBytes(const std::vector<service::Bytes>& chunks) {
    size_t n = 0;
    for (const auto& c : chunks) n += c.size();
    return n;
}

void BM_Emulator(benchmark::State& state) {
    const auto chunks = outputChunks(state.range(0) != 0, kOutputBytes);
    for (auto _ : state) {
        auto vt = ghostty::VtTerminal::create(kCols, kRows, kHistory);
        if (!vt) die("emulator: " + vt.error().what());
        for (const auto& c : chunks)
            if (!vt->feed(c)) die("feed failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(totalBytes(chunks)));
}
BENCHMARK(BM_Emulator)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// An actor on a real PTY master (no child: nothing reads or writes it here), with a thread that
// takes whatever it sends to the PTY writer.
struct ActorRun {
    sync::Sender<service::TerminalCommand> commands;
    std::thread actor;
    std::thread drain;

    ActorRun() {
        auto pair = service::openPtyPair(kRows, kCols);
        if (!pair) die("open_pty_pair failed");
        protocol::TerminalInfo first = terminalInfo(1);
        first.cols = kCols;
        first.rows = kRows;
        auto info = std::make_shared<service::SharedInfo>("terminal info", std::move(first));
        auto [commands_tx, commands_rx] = sync::channel<service::TerminalCommand>(service::kCommandChannelCapacity);
        auto [writer_tx, writer_rx] = sync::channel<service::Bytes>(service::kWriterChannelCapacity);
        auto [started_tx, started_rx] = sync::oneshot<std::monostate>();
        service::ActorInputs inputs{writer_tx, std::move(started_tx), std::move(commands_rx), std::move(pair->master),
                                    info, kHistory, 1, kCols, kRows};
        { auto drop = std::move(writer_tx); }
        commands = std::move(commands_tx);
        actor = std::thread([in = std::move(inputs)]() mutable {
            if (auto r = service::runTerminalActor(std::move(in)); !r) die("actor: " + r.error().what());
        });
        drain = std::thread([rx = std::move(writer_rx)]() mutable {
            while (rx.recv()) {
            }
        });
        if (!started_rx.recv()) die("actor did not start");
    }

    // Sends the chunks as the PTY reader would; a RefreshInfo afterwards waits until all are taken in.
    void feed(std::vector<service::Bytes> chunks) {
        for (auto& c : chunks) commands.send(service::TerminalCommand{service::TerminalCommand::Output{std::move(c)}});
        auto [reply_tx, reply_rx] = sync::oneshot<vantor::Result<void>>();
        commands.send(service::TerminalCommand{service::TerminalCommand::RefreshInfo{std::move(reply_tx)}});
        if (!reply_rx.recv()) die("actor gave no answer");
    }

    void stop() {
        commands.send(service::TerminalCommand{service::TerminalCommand::Shutdown{}});
        actor.join();
        drain.join();
    }
};

void BM_Actor(benchmark::State& state) {
    const auto chunks = outputChunks(state.range(0) != 0, kOutputBytes);
    for (auto _ : state) {
        state.PauseTiming();
        ActorRun run;
        auto copies = chunks;  // the commands own their bytes, as the reader's do
        state.ResumeTiming();
        run.feed(std::move(copies));
        state.PauseTiming();
        run.stop();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(totalBytes(chunks)));
}
BENCHMARK(BM_Actor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 64 miB of colour-heavy output through the actor while 1 controller and 8 observers each drain
// their stream on a thread of their own (argument 9), against the actor with no subscriber (0).
void BM_ActorSubscribers(benchmark::State& state) {
    const auto chunks = outputChunks(true, size_t(64) << 20);
    const int subscribers = int(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        ActorRun run;
        std::vector<std::thread> readers;
        for (int i = 0; i < subscribers; ++i) {
            auto [tx, rx] = sync::oneshot<vantor::Result<service::AttachReply>>();
            const auto role = i == 0 ? protocol::Role::Controller : protocol::Role::Observer;
            run.commands.send(service::TerminalCommand{
                service::TerminalCommand::Attach{"s" + std::to_string(i), 0, role, false, std::move(tx)}});
            auto reply = rx.recv();
            if (!reply || !*reply) die("attach failed");
            readers.emplace_back([events = std::move((*reply)->events)]() mutable {
                while (auto e = events.recv()) benchmark::DoNotOptimize(e);
            });
        }
        auto copies = chunks;
        state.ResumeTiming();
        run.feed(std::move(copies));
        state.PauseTiming();
        run.stop();
        for (auto& r : readers) r.join();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(totalBytes(chunks)));
}
BENCHMARK(BM_ActorSubscribers)->Arg(0)->Arg(9)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// `list` over 100 live terminals (each a `cat` on its own PTY): one foreground scan of /proc each.
void BM_ListTerminals(benchmark::State& state) {
    service::TerminalRegistry registry;
    for (int i = 0; i < 100; ++i) {
        protocol::CreateRequest req;
        req.program = "cat";
        req.cwd = "/";
        req.cols = 80;
        req.rows = 24;
        if (auto r = registry.createTerminal(std::move(req)); !r) die("create: " + r.error().what());
    }
    for (auto _ : state) {
        auto list = registry.listTerminals();
        if (!list || list->size() != 100) die("list failed");
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_ListTerminals)->Unit(benchmark::kMillisecond)->UseRealTime();

// One foreground lookup's share of that: the walk over /proc on this thread.
void BM_ProcScan(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(service::foregroundProcess(1, std::nullopt));
}
BENCHMARK(BM_ProcScan)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

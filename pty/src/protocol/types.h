// The plain value types of the terminal protocol: the terminal description, its lifecycle, the role
// of an attachment and the fields of a `create` request. They own all their texts and lists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vantor::protocol {

// State of a terminal's child; wire tag "status" ("running", "exited", "failed").
struct TerminalLifecycle {
    struct Running {
        bool operator==(const Running&) const = default;
    };
    struct Exited {
        std::optional<uint32_t> exitCode;
        bool operator==(const Exited&) const = default;
    };
    struct Failed {
        std::string message;
        bool operator==(const Failed&) const = default;
    };

    std::variant<Running, Exited, Failed> value;  // index = variant index on the wire

    static TerminalLifecycle running() { return {Running{}}; }
    static TerminalLifecycle exited(std::optional<uint32_t> code) { return {Exited{code}}; }
    static TerminalLifecycle failed(std::string message) { return {Failed{std::move(message)}}; }

    bool isRunning() const { return std::holds_alternative<Running>(value); }
    const Exited* asExited() const { return std::get_if<Exited>(&value); }
    const Failed* asFailed() const { return std::get_if<Failed>(&value); }

    bool operator==(const TerminalLifecycle&) const = default;
};

// Role of an attachment to a terminal; wire names "controller" and "observer".
enum class Role : uint8_t { Controller = 0, Observer = 1 };

// Description of one terminal; the field order is the wire order.
struct TerminalInfo {
    uint64_t id = 0;
    std::optional<uint32_t> pid;
    std::string title;
    std::optional<std::string> foregroundProcess;
    std::string groupId;
    std::vector<std::string> command;
    std::filesystem::path cwd;
    uint16_t cols = 0;
    uint16_t rows = 0;
    TerminalLifecycle lifecycle;
    uint64_t outputHead = 0;
    uint64_t outputTail = 0;

    // A deep copy: the copy shares nothing with this record.
    TerminalInfo clone() const { return *this; }

    bool operator==(const TerminalInfo&) const = default;
};

// Fields of a `create` request (op "create"), in wire order.
struct CreateRequest {
    std::string program;
    std::vector<std::string> args;
    std::filesystem::path cwd;
    std::string title;
    std::string groupId;
    std::map<std::string, std::string> env;  // no order on the wire
    uint16_t cols = 0;
    uint16_t rows = 0;

    bool operator==(const CreateRequest&) const = default;
};

}  // namespace vantor::protocol

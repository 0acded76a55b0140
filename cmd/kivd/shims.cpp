/*
 * Generates bash wrappers for git, curl and wget that look for the hosts their arguments would
 * reach, refuse any host that is neither local nor allowed with a fixed message and a per-tool
 * exit code, and otherwise exec the real tool with the shim folder taken off PATH. shimText fills
 * placeholders in a shared prelude plus one of two bodies. writeShims checks that the folder and
 * every allowed host are plain words before writing anything, then installs each shim through a
 * temporary file and a rename. writeProfile writes a login snippet that prepends the folder to
 * PATH once, and clearEgress deletes both the snippet and the offline folder.
 */
#include "cmd/kivd/shims.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "cmd/kivd/egress.h"
#include "common/fs.h"

namespace kivd {

namespace {

// Shared by the three shims. Arguments are only ever expanded inside double quotes or arrays, never
// evaluated or split again, so a hostile argument stays one plain word.
constexpr const char* kPrelude = R"SH(ALLOW='@ALLOW@'
SHIMS=':@DIR@:'

without_shims() {
  local p=":$PATH:"
  while [[ $p == *"$SHIMS"* ]]; do p=${p//"$SHIMS"/:}; done
  p=${p#:}
  printf '%s\n' "${p%:}"
}

# Runs the real tool with the given arguments, the shims off PATH.
real() {
  local exe
  PATH=$(without_shims)
  export PATH
  exe=$(type -P -- "$1")
  # A shim folder written another way on PATH must not make the shim run itself for ever.
  if [[ -z $exe || $exe -ef ${BASH_SOURCE[0]} ]]; then
    printf 'tarvik: %s: command not found\n' "$1" >&2
    exit 127
  fi
  exec "$@"
}

refuse() {
  printf '%s\n' "@LINE@" >&2
  exit "$2"
}

# %XX escapes decoded, as the tools decode a URL's host.
unescape() {
  local s=$1 out='' c
  while [[ $s == *%* ]]; do
    out+=${s%%'%'*}
    s=${s#*'%'}
    if [[ ${s:0:2} =~ ^[0-9A-Fa-f][0-9A-Fa-f]$ ]]; then
      printf -v c "\\x${s:0:2}"
      out+=$c
      s=${s:2}
    else
      out+=%
    fi
  done
  printf '%s' "$out$s"
}

# The host of a URL-like argument in lower case; nothing for a local path. http(s) and ftp(s) URLs are
# read as curl, wget and git's http transport read them: any number of slashes after the scheme, the
# authority ending at the first "/", "?" or "#", the user part at its first "@". Other URLs are read as
# git and ssh read them: the authority ends at the first "/", the user part at its last "@".
host_of() {
  local u=$1 h
  local lu=${u,,}
  if [[ $lu == file://* ]]; then
    return
  elif [[ $lu =~ ^(https?|ftps?):/ ]]; then
    h=${u#*:}
    while [[ $h == /* ]]; do h=${h#/}; done
    h=${h%%[/?#]*}
    [[ $h == *@* ]] && h=${h#*@}
  elif [[ $u == *://* ]]; then
    h=${u#*://}
    h=${h%%/*}
    h=${h##*@}
  elif [[ $u == *:* ]]; then
    # scp-like: [user@]host:path, or [user@][v6]:path; a "/" before the first ":" makes it a local path.
    h=${u%%:*}
    [[ -z $h || $h == */* ]] && return
    local re='^([^/@]*@)?\[([^]/]*)\]:'
    if [[ $u =~ $re ]]; then h=${BASH_REMATCH[2]}; else h=${h##*@}; fi
    printf '%s\n' "${h,,}"
    return
  else
    return
  fi
  if [[ $h == \[* ]]; then
    h=${h#\[}
    h=${h%%]*}
  else
    h=${h%%:*}
  fi
  h=$(unescape "$h")
  printf '%s\n' "${h,,}"
}

reachable() {
  local a
  case $1 in
    '' | localhost | *.localhost | 127.* | ::1 | 0.0.0.0 | tarvik-kiv) return 0 ;;
  esac
  for a in $ALLOW; do
    [[ $1 == "$a" ]] && return 0
  done
  return 1
}
)SH";

// Only arguments (or --url= values) with an http(s) or ftp(s) scheme are checked, so a schemeless
// "host/path" passes untouched; the first unreachable host exits with @CODE@, otherwise the tool
// runs with every original argument.
constexpr const char* kWebBody = R"SH(
for arg in "$@"; do
  u=$arg
  [[ $u == --url=* ]] && u=${u#--url=}
  if [[ ${u,,} =~ ^(https?|ftps?):/ ]]; then
    host=$(host_of "$u")
    reachable "$host" || refuse "$host" @CODE@
  fi
done
real @TOOL@ "$@"
)SH";

// Leading global options are split off first, value-taking ones consuming the next word, while
// `all` keeps the untouched list for the final exec. For network subcommands, each "://" argument
// is checked, values of the listed value-taking options are skipped, and the first plain word is
// the repository: checked directly if it has a host, else resolved as a remote name. `submodule
// update` also checks every .gitmodules url, and a non-clone command with no repository checks the
// current branch's remote, falling back to origin. gitc reuses the globals so -C and -c apply to
// these lookups.
constexpr const char* kGitBody = R"SH(
all=("$@")
globals=()
while (($#)); do
  case $1 in
    -C | -c | --git-dir | --work-tree | --namespace | --config-env)
      globals+=("$1")
      shift
      if (($#)); then
        globals+=("$1")
        shift
      fi
      ;;
    -*)
      globals+=("$1")
      shift
      ;;
    *) break ;;
  esac
done
sub=${1-}
(($#)) && shift

gitc() {
  local p
  p=$(without_shims)
  PATH=$p git "${globals[@]}" "$@" 2>/dev/null
}

# git reads a repository argument after its url.*.insteadOf rules, and a remote name as that
# remote's URL: ls-remote --get-url gives both without touching the network.
check() {
  local url host
  url=$(gitc ls-remote --get-url -- "$1")
  [[ -n $url ]] || url=$1
  host=$(host_of "$url")
  reachable "$host" || refuse "$host" 128
  if [[ $url != "$1" ]]; then
    host=$(host_of "$1")
    reachable "$host" || refuse "$host" 128
  fi
}

case $sub in
  clone | fetch | pull | push | ls-remote | submodule)
    found=0 plain=0 skip=0 update=0
    for arg in "$@"; do
      if ((skip)); then
        skip=0
        continue
      fi
      [[ $arg == update ]] && update=1
      if [[ $arg == *://* ]]; then
        check "$arg"
        found=1
        continue
      fi
      case $arg in
        --depth | -b | --branch | -o | --origin | -j | --jobs | --reference | --reference-if-able | --template | -u | \
          --upload-pack | --receive-pack | --exec | --filter | --server-option | -c | --config | --separate-git-dir | \
          --shallow-since | --shallow-exclude | --recurse-submodules-default)
          skip=1
          continue
          ;;
        -*) continue ;;
      esac
      if ((!plain)); then
        plain=1
        if ((!found)); then
          found=1
          if [[ -n $(host_of "$arg") ]]; then
            check "$arg"
          else
            url=$(gitc config --get "remote.$arg.url")
            [[ -n $url ]] && check "$url"
          fi
        fi
      fi
    done
    if [[ $sub == submodule ]] && ((update)); then
      top=$(gitc rev-parse --show-toplevel)
      if [[ -n $top && -f $top/.gitmodules ]]; then
        while read -r key url; do
          [[ -n $url ]] && check "$url"
        done < <(gitc config -f "$top/.gitmodules" --get-regexp '^submodule\..*\.url$')
      fi
    fi
    if [[ $sub != clone ]] && ((!found)); then
      branch=$(gitc symbolic-ref --short -q HEAD)
      remote=''
      [[ -n $branch ]] && remote=$(gitc config --get "branch.$branch.remote")
      [[ -n $remote ]] || remote=origin
      url=$(gitc config --get "remote.$remote.url")
      [[ -n $url ]] && check "$url"
    fi
    ;;
esac
real git "${all[@]}"
)SH";

// Appended to the literal "tarvik: $1" for @LINE@; refuse passes the host as $1, so the printed
// line names the refused host, and the test's refusal() must match this text exactly.
const char* kMessage =
    " is not reachable: this session is offline, so mock the service (package installs from the registries still work)";

// The search restarts after the inserted text, so a replacement that itself contains `from` is not
// expanded again.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

// Texts put between single quotes in the shims: nothing that could end the quoting.
bool plainWord(const std::string& s) {
    // Only letters, digits, '.', '-', '_' and '/' pass; a quote, space or '$' fails, and an empty
    // string passes.
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == '/')) return false;
    return true;
}

}  // namespace

std::string shimText(const std::string& tool, const std::string& dir) {
    std::string allow;
    // Hosts are joined with single spaces because reachable walks $ALLOW unquoted, relying on word
    // splitting; hosts a and b give ALLOW='a b'.
    for (const auto& h : allowHosts()) allow += (allow.empty() ? "" : " ") + h;
    std::string prelude = kPrelude;
    // The prelude writes this as SHIMS=':dir:', so without_shims drops only whole PATH entries
    // equal to dir, not entries that merely contain it.
    replaceAll(prelude, "@DIR@", dir);
    replaceAll(prelude, "@ALLOW@", allow);
    // "$1" stays literal here and is expanded by bash inside refuse at run time.
    replaceAll(prelude, "@LINE@", std::string("tarvik: $1") + kMessage);
    std::string body;
    if (tool == "git") {
        body = kGitBody;
    } else {
        body = kWebBody;
        replaceAll(body, "@TOOL@", tool);
        // Tests expect 7 from curl and 4 from wget on refusal; the git body always exits 128 and
        // needs neither placeholder.
        replaceAll(body, "@CODE@", tool == "curl" ? "7" : "4");
    }
    return "#!/bin/bash\n# tarvik offline shim: refuses hosts an offline session cannot reach, then runs the real " +
           tool + ".\n" + prelude + body;
}

kiv::Result<> writeShims(const std::string& dir) {
    // Both checks run before anything is created, because dir and hosts are pasted between single
    // quotes in the scripts and must not be able to close them.
    if (!plainWord(dir)) return kiv::fail("shim folder " + dir + ": not a plain path");
    for (const auto& h : allowHosts())
        if (!plainWord(h)) return kiv::fail("allowed host " + h + ": not a plain name");
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return kiv::fail("mkdir " + dir + ": " + kiv::errnoText(ec.value()), ec.value());
    ::chmod(dir.c_str(), 0755);
    for (const char* tool : {"git", "curl", "wget"}) {
        // Writing a hidden file in the same folder and renaming it over the shim means a shell
        // never runs a half-written script, and the rename stays within one filesystem.
        std::string tmp = dir + "/." + tool + ".tmp";
        if (auto r = kiv::writeFile(tmp, shimText(tool, dir), 0755); !r) return r;
        if (::rename(tmp.c_str(), (dir + "/" + tool).c_str()) != 0) return kiv::failOS("rename", tmp);
    }
    return {};
}

// Only dir is checked here, since it is the sole value placed inside the profile's quotes and case
// pattern.
kiv::Result<> writeProfile(const std::string& path, const std::string& dir) {
    if (!plainWord(dir)) return kiv::fail("shim folder " + dir + ": not a plain path");
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (ec) return kiv::fail("mkdir " + path + ": " + kiv::errnoText(ec.value()), ec.value());
    // The case guard makes sourcing the profile twice add dir only once, as
    // ProfilePutsTheShimsFirstOnce checks.
    std::string text = "# tarvik: the offline shims go first on PATH in login shells too.\n"
                       "case \":$PATH:\" in *\":" + dir + ":\"*) ;; *) PATH=\"" + dir + ":$PATH\"; export PATH ;; esac\n";
    return kiv::writeFile(path, text, 0644);
}

// Errors are ignored: unlink of a missing profile and remove_all with an error_code both return
// quietly, so this works on a sandbox that never had offline egress.
void clearEgress() {
    ::unlink(kProfilePath);
    std::error_code ec;
    std::filesystem::remove_all("/opt/tarvik/offline", ec);
}

}  // namespace kivd

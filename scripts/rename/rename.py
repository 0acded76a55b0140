#!/usr/bin/env python3
"""Tree-wide rename to one naming convention.

types PascalCase; functions, methods, variables camelCase; constants kPascalCase.
Only identifiers defined in the project (ctags) and absent from every system/library header the
project includes are renamed. Strings and char literals are never touched; quoted text inside
comments neither.

usage: rename.py plan REPO BUILD_DIR > plan.tsv 2> byhand.txt   (old\tnew\tkinds\tCOLLIDES?)
       rename.py apply REPO plan.tsv scripts/rename/overrides.tsv   (later files win; "-" skips)

BUILD_DIR must hold compile_commands.json (any configured build). byhand.txt lists what the plan
leaves to a person: enumerators (kept PascalCase; lower-case ones to rename with their enum),
lower-case types that share their name with variables, and types that share a name with anything
else. A COLLIDES row may clash with a name in the same scope: the build says where. Needs
universal-ctags. A one-off tool: delete it once the tree follows the convention.
"""
import json, os, re, subprocess, sys, collections

ID = re.compile(r'[A-Za-z_][A-Za-z0-9_]*')
SRC_EXT = ('.cpp', '.h', '.hpp', '.cc', '.inc')


def repo_files(repo):
    out = subprocess.run(['git', '-C', repo, 'ls-files'], capture_output=True, text=True, check=True).stdout
    files = [f for f in out.split('\n') if f.endswith(SRC_EXT)]
    # untracked but not ignored files as well
    out = subprocess.run(['git', '-C', repo, 'ls-files', '--others', '--exclude-standard'],
                         capture_output=True, text=True, check=True).stdout
    files += [f for f in out.split('\n') if f.endswith(SRC_EXT)]
    return sorted(set(files))


def system_identifiers(repo, build):
    """Identifiers that appear in any non-project header pulled in by any project TU."""
    cc = json.load(open(os.path.join(build, 'compile_commands.json')))
    includes = set()
    flags = set()
    for e in cc:
        args = e.get('arguments') or e['command'].split()
        for i, a in enumerate(args):
            if a.startswith('-I') or a.startswith('-isystem') or a.startswith('-D') or a.startswith('-std'):
                if a in ('-isystem',):
                    flags.add(a + ' ' + args[i + 1])
                else:
                    flags.add(a)
    for f in repo_files(repo):
        try:
            text = open(os.path.join(repo, f), errors='replace').read()
        except OSError:
            continue
        for m in re.finditer(r'^\s*#\s*include\s*<([^>]+)>', text, re.M):
            includes.add(m.group(1))
    tu = ''.join(f'#if __has_include(<{h}>)\n#include <{h}>\n#endif\n' for h in sorted(includes))
    cmd = ['g++', '-std=c++23', '-E', '-x', 'c++', '-'] + ' '.join(sorted(flags)).split()
    pp = subprocess.run(cmd, input=tu, capture_output=True, text=True)
    if pp.returncode != 0:
        sys.stderr.write(pp.stderr[-3000:])
    ids = set()
    for line in pp.stdout.split('\n'):
        if line.startswith('#'):
            continue
        ids.update(ID.findall(line))
    # macro names from the same headers
    cmd2 = ['g++', '-std=c++23', '-E', '-dM', '-x', 'c++', '-'] + ' '.join(sorted(flags)).split()
    pp2 = subprocess.run(cmd2, input=tu, capture_output=True, text=True)
    for line in pp2.stdout.split('\n'):
        ids.update(ID.findall(line))
    return ids


def ctags(repo, files):
    p = subprocess.run(['ctags', '-f', '-', '--fields=+KZs', '--kinds-C++=+plzN', '--language-force=C++',
                        '--extras=-q', '-L', '-'], input='\n'.join(files), cwd=repo,
                       capture_output=True, text=True)
    tags = []
    for line in p.stdout.split('\n'):
        if not line or line.startswith('!'):
            continue
        parts = line.split('\t')
        name, path = parts[0], parts[1]
        kind = ''
        scope = ''
        for fld in parts[3:]:
            if ':' in fld:
                k, v = fld.split(':', 1)
                if k == 'kind':
                    kind = v
                elif k in ('class', 'struct', 'namespace', 'function', 'enum', 'union', 'scope'):
                    scope = v
            elif fld and not kind:
                kind = fld
        tags.append((name, path, kind, scope, parts[2]))
    return tags


def camel(name):
    lead = len(name) - len(name.lstrip('_'))
    trail = len(name) - len(name.rstrip('_'))
    core = name[lead:len(name) - trail if trail else None]
    parts = [p for p in core.split('_') if p]
    if not parts:
        return name
    out = parts[0] + ''.join(p[:1].upper() + p[1:] for p in parts[1:])
    return '_' * lead + out + '_' * trail


def lower_first(name):
    m = re.match(r'^([A-Z]+)([A-Z][a-z].*)$', name)
    if m:
        return m.group(1).lower() + m.group(2)
    m = re.match(r'^([A-Z]+)$', name)
    if m:
        return name.lower()
    return name[:1].lower() + name[1:]


def pascal_from_screaming(name):
    parts = [p for p in name.split('_') if p]
    return 'k' + ''.join(p[:1].upper() + p[1:].lower() for p in parts)


SNAKE = re.compile(r'^_*[a-z][a-z0-9]*(_[a-z0-9]+)+_*$')
SCREAM = re.compile(r'^[A-Z][A-Z0-9]*(_[A-Z0-9]+)*$')
EXCLUDE = {'main', 'LLVMFuzzerTestOneInput', 'LLVMFuzzerInitialize'}
TYPE_KINDS = {'class', 'struct', 'typedef', 'enum', 'union', 'alias'}
FUNC_KINDS = {'function', 'prototype'}
VAR_KINDS = {'local', 'parameter', 'variable', 'member', 'externvar'}


def plan(repo, build):
    files = repo_files(repo)
    sysids = system_identifiers(repo, build)
    tags = ctags(repo, files)
    skip_files = {f for f in files if f.endswith('ghostty_api.h')}
    kinds = collections.defaultdict(set)
    constness = {}
    for name, path, kind, scope, pattern in tags:
        if kind in ('variable', 'member') and re.search(r'^/\^\s*(static\s+|inline\s+)*(constexpr|const)\b', pattern):
            constness[name] = True
        if path in skip_files:
            kinds[name].add('external')
            continue
        kinds[name].add(kind)
    renames = {}
    for name, ks in kinds.items():
        if 'external' in ks or name in sysids or name in EXCLUDE or name.startswith('BM_') or 'macro' in ks:
            continue
        if 'namespace' in ks:
            continue
        new = None
        if SNAKE.match(name):
            if ks & TYPE_KINDS and not ks - TYPE_KINDS:
                new = camel(name)
                new = new[:1].upper() + new[1:]
            elif ks & TYPE_KINDS:
                sys.stderr.write(f'by hand (type and more): {name} {sorted(ks)}\n')
                continue
            else:
                new = camel(name)
        elif 'enumerator' in ks:
            if not re.match(r'^k[A-Z]', name):
                sys.stderr.write(f'by hand (enumerator): {name} {sorted(ks)}\n')
            continue
        elif SCREAM.match(name) and len(name) > 2 and ks <= VAR_KINDS:
            # all-caps constants (not macros) become kPascalCase, all-caps fields camelCase
            if constness.get(name):
                new = pascal_from_screaming(name)
            else:
                new = camel(name.lower())
        elif re.match(r'^k[A-Z]', name):
            continue
        elif constness.get(name) and ks <= {'variable', 'member'}:
            new = 'k' + name[:1].upper() + name[1:]
        elif name[:1].isupper() and ks <= (FUNC_KINDS | VAR_KINDS):
            new = lower_first(name)
        elif name[:1].islower() and ks <= TYPE_KINDS:
            new = name[:1].upper() + name[1:]
        if new is None and name[:1].islower() and ks & TYPE_KINDS and '_' not in name and not re.match(r'^k[A-Z]', name):
            sys.stderr.write(f'by hand (lower type): {name} {sorted(ks)}\n')
        if new and new != name:
            renames[name] = (new, ','.join(sorted(ks)))
    # collisions: a new name that is already defined (or is a system name) needs a hand
    for old, (new, why) in sorted(renames.items()):
        flag = ''
        if new in kinds or new in sysids:
            flag = 'COLLIDES'
        print(f'{old}\t{new}\t{why}\t{flag}')


def split_code(text):
    """Yield (kind, text) where kind is 'code', 'str' or 'comment'."""
    i, n = 0, len(text)
    start = 0
    out = []
    num = re.compile(r"\.?[0-9](?:[eEpP][+-]|['\w.])*")
    while i < n:
        c = text[i]
        if c == '/' and i + 1 < n and text[i + 1] == '/':
            j = text.find('\n', i)
            j = n if j < 0 else j
            out.append(('code', text[start:i])); out.append(('comment', text[i:j])); i = start = j
            continue
        if c == '/' and i + 1 < n and text[i + 1] == '*':
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            out.append(('code', text[start:i])); out.append(('comment', text[i:j])); i = start = j
            continue
        if c == 'R' and i + 1 < n and text[i + 1] == '"' and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_') or text[i - 2:i] in ('u8',) or text[i - 1] in 'uUL'):
            m = re.match(r'R"([^()\\ ]{0,16})\(', text[i:])
            if m:
                end = ')' + m.group(1) + '"'
                j = text.find(end, i + m.end())
                j = n if j < 0 else j + len(end)
                out.append(('code', text[start:i])); out.append(('str', text[i:j])); i = start = j
                continue
        if c == '"' or c == "'":
            j = i + 1
            while j < n and text[j] != c:
                if text[j] == '\\':
                    j += 1
                elif text[j] == '\n':
                    break
                j += 1
            j = min(j + 1, n)
            out.append(('code', text[start:i])); out.append(('str', text[i:j])); i = start = j
            continue
        if c.isdigit() and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_')):
            m = num.match(text, i)
            i = m.end()
            continue
        if c.isalpha() or c == '_':
            m = ID.match(text, i)
            i = m.end()
            continue
        i += 1
    out.append(('code', text[start:]))
    return out


def apply(repo, planfiles, extra_files=()):
    renames = {}
    for planfile in planfiles:
        for line in open(planfile):
            if not line.strip() or line.startswith('#'):
                continue
            parts = line.rstrip('\n').split('\t')
            renames[parts[0]] = parts[1]
    renames = {k: v for k, v in renames.items() if v != '-'}
    sub = lambda m: renames.get(m.group(0), m.group(0))
    # In a comment's prose a plain lower-case word ("variables", "how") is English, not the name.
    prose_sub = lambda m: m.group(0) if re.fullmatch(r'[a-z]+', m.group(0)) else sub(m)
    # A test's suite and name are labels, not the functions they may share a name with.
    test_labels = re.compile(r'\b(?:TEST|TEST_F|TEST_P|INSTANTIATE_TEST_SUITE_P)\s*\(\s*\w+\s*,\s*\w+|[A-Za-z_][A-Za-z0-9_]*')
    code_sub = lambda m: m.group(0) if m.group(0).startswith(('TEST', 'INSTANTIATE_TEST_SUITE_P')) and '(' in m.group(0) else sub(m)
    quoted = re.compile(r'"[^"\n]*"|`[^`\n]*`')
    changed = 0
    for f in list(repo_files(repo)) + list(extra_files):
        path = os.path.join(repo, f)
        text = open(path).read()
        pieces = []
        for kind, t in split_code(text):
            if kind == 'code':
                # #include lines hold strings only, handled by 'str'
                pieces.append(test_labels.sub(code_sub, t))
            elif kind == 'comment':
                # rename identifiers in comments, except inside double quotes (wire texts)
                res, last = [], 0
                for m in quoted.finditer(t):
                    res.append(ID.sub(prose_sub, t[last:m.start()]))
                    seg = m.group(0)
                    res.append(ID.sub(sub, seg) if seg.startswith('`') else seg)
                    last = m.end()
                res.append(ID.sub(prose_sub, t[last:]))
                pieces.append(''.join(res))
            else:
                pieces.append(t)
        new = ''.join(pieces)
        if new != text:
            open(path, 'w').write(new)
            changed += 1
    print(f'changed {changed} files', file=sys.stderr)


if __name__ == '__main__':
    if sys.argv[1] == 'plan':
        plan(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == 'apply':
        apply(sys.argv[2], sys.argv[3:])

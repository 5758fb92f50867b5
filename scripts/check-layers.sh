#!/bin/sh
# Fails when a lower layer includes a higher one.
#
# Each program's top folders are listed below from the top layer down, one layer a line. A file
# may include headers of its own folder and of any folder on a lower line; never of a folder on
# its own line (a sibling) or above, nor a folder the table does not know. The console's folders
# lie at the repository root, the service's under service/ (files at service/ itself count as
# cli/). The check goes by top folder only, so files may move inside a folder freely. A source
# folder missing from the table fails too: place a new folder in the table before using it.
#
# usage: sh scripts/check-layers.sh [ROOT]   (ROOT: a checkout, by default this one)
set -eu
cd "${1:-$(dirname "$0")/..}"

# The same tables as CONTRIBUTING.md (Layers): change both together.
console_layers='app
ui
chart update api
base
common'

service_layers='cli
http mqtt notify sim release
domain
storage
core
common'

# Folders at the repository root that hold no console code.
outside_console='service tests bench cmake deploy docs packaging scripts'

source_files() {
    for dir in */; do
        dir=${dir%/}
        case " $outside_console " in *" $dir "*) continue ;; esac
        case "$dir" in build*) continue ;; esac
        # A build tree (its generated sources) is not code of the console either.
        [ -n "$(find "$dir" -name CMakeCache.txt -print -quit)" ] && continue
        find "$dir" -type f \( -name '*.h' -o -name '*.cpp' \)
    done
    [ -d service ] && find service -type f \( -name '*.h' -o -name '*.cpp' \)
    return 0
}

files=$(source_files | sort)
[ -n "$files" ] || { echo "check-layers: no sources under $(pwd)" >&2; exit 2; }

# Every file once as a line of its own (for the folder check), then its include lines as
# "FILE:LINE:TEXT".
{
    printf '%s\n' "$files"
    printf '%s\n' "$files" | xargs grep -Hn '^[[:space:]]*#[[:space:]]*include' || true
} | awk -v console="$(echo "$console_layers" | tr '\n' ';')" \
    -v service="$(echo "$service_layers" | tr '\n' ';')" '
function readTable(program, text,    lines, words, i, j, n, m) {
    n = split(text, lines, ";")
    for (i = 1; i <= n; i++) {
        m = split(lines[i], words, " ")
        for (j = 1; j <= m; j++) level[program, words[j]] = i
    }
}
# Sets program and folder for a path relative to the root.
function place(path,    parts, n) {
    n = split(path, parts, "/")
    if (parts[1] == "service") {
        program = "service"
        folder = n == 2 ? "cli" : parts[2]
    } else {
        program = "console"
        folder = parts[1]
    }
}
BEGIN {
    readTable("console", console)
    readTable("service", service)
    problems = 0
}
index($0, ":") == 0 {
    place($0)
    if (!((program, folder) in level) && !((program, folder) in reported)) {
        reported[program, folder] = 1
        print $0 ": folder " folder "/ of the " program " is not in the layer table of scripts/check-layers.sh"
        problems++
    }
    next
}
{
    file = $0; sub(/:.*/, "", file)
    rest = substr($0, length(file) + 2)
    line = rest; sub(/:.*/, "", line)
    if (!match(rest, /include[ \t]*[<"][^">]*[">]/)) next
    quoted = substr(rest, RSTART, RLENGTH)
    sub(/^include[ \t]*/, "", quoted)
    kind = substr(quoted, 1, 1)
    path = substr(quoted, 2, length(quoted) - 2)
    if (index(path, "/") == 0) next          # generated and system headers
    target = path; sub(/\/.*/, "", target)
    place(file)
    if (target == folder || !((program, folder) in level)) next
    if (!((program, target) in level)) {
        # <boost/...>, <openssl/...>: only quoted includes name the program'"'"'s own folders.
        if (kind == "\"") {
            print file ":" line ": " folder "/ includes " path ", and " target "/ is no folder of the " program
            problems++
        }
    } else if (level[program, target] <= level[program, folder]) {
        print file ":" line ": " folder "/ includes " path ", and " target "/ is not below " folder "/"
        problems++
    }
}
END {
    if (problems > 0) {
        print "check-layers: " problems " problem(s) with the layers (CONTRIBUTING.md, Layers)"
        exit 1
    }
    print "check-layers: every include follows the layers"
}
'

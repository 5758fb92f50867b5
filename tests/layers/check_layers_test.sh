#!/bin/sh
# The layer check against small trees: a tree whose includes all go downwards passes, and each
# kind of wrong include planted into it fails the check with a line that names the file.
set -eu
check="$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-layers.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# put TREE FILE INCLUDES...: writes FILE (relative to TREE), one include a line. (Plain sh has
# no local variables, hence the put_ names.)
put() {
    put_path="$1/$2"
    shift 2
    mkdir -p "$(dirname "$put_path")"
    : >"$put_path"
    for put_header in "$@"; do printf '#include %s\n' "$put_header" >>"$put_path"; done
}

# A tree that follows the layers, including the edges the table allows: the top of each
# program using every layer, a folder using its own files, generated and system headers.
clean_tree() {
    put "$1" app/main.cpp '"ui/mainwindow.h"' '"update/check.h"' '"base/palette.h"' '"common/format.h"'
    put "$1" ui/mainwindow.h '"ui/widgets.h"' '"api/api.h"' '"chart/chart.h"' '"buildconfig.h"' '<QWidget>'
    put "$1" chart/chart.h '"base/palette.h"' '<QtGui/QPainter>'
    put "$1" update/check.h '"base/jsonread.h"' '"common/format.h"'
    put "$1" api/api.h '"base/jsonread.h"'
    put "$1" base/palette.h '<QString>'
    put "$1" common/format.h '<QString>'
    put "$1" tests/tst_anything.cpp '"service/http/front.h"' '"ui/mainwindow.h"'
    put "$1" service/main.cpp '"commands.h"' '"http/front.h"'
    put "$1" service/cli/serve.cpp '"http/front.h"' '"notify/sender.h"' '"sim/fleet.h"' '"release/publish.h"'
    put "$1" service/http/front.h '"domain/fleet.h"' '"storage/store.h"' '"core/log.h"' '<boost/beast.hpp>'
    put "$1" service/notify/sender.h '"domain/fleet.h"'
    put "$1" service/sim/fleet.h '"domain/fleet.h"'
    put "$1" service/release/publish.h '"core/log.h"' '"common/format.h"'
    put "$1" service/domain/fleet.h '"storage/store.h"' '"servicedefaults.h"'
    put "$1" service/storage/store.h '"core/log.h"'
    put "$1" service/core/log.h '<QString>'
}

failures=0
cases=0
clean_tree "$work/clean"
if ! out=$(sh "$check" "$work/clean" 2>&1); then
    echo "FAIL: a tree that follows the layers was refused:"
    echo "$out"
    failures=$((failures + 1))
fi

# One planted include a row: file | include | what the check must print.
while IFS='|' read -r file header expected; do
    [ -n "$file" ] || continue
    cases=$((cases + 1))
    tree="$work/case$cases"
    clean_tree "$tree"
    put "$tree" "$file" "$header"
    if out=$(sh "$check" "$tree" 2>&1); then
        echo "FAIL: $file including $header passed the check"
        failures=$((failures + 1))
    elif ! printf '%s\n' "$out" | grep -qF "$expected"; then
        echo "FAIL: $file including $header: expected \"$expected\", got:"
        echo "$out"
        failures=$((failures + 1))
    fi
done <<'CASES'
chart/chart.cpp|"ui/widgets.h"|chart/chart.cpp:1: chart/ includes ui/widgets.h, and ui/ is not below chart/
update/check.cpp|"ui/palette.h"|update/check.cpp:1: update/ includes ui/palette.h, and ui/ is not below update/
chart/chart.cpp|"api/api.h"|chart/chart.cpp:1: chart/ includes api/api.h, and api/ is not below chart/
base/jsonread.h|<chart/chart.h>|base/jsonread.h:1: base/ includes chart/chart.h, and chart/ is not below base/
ui/widgets.h|"app/theme.h"|ui/widgets.h:1: ui/ includes app/theme.h, and app/ is not below ui/
common/format.h|"base/palette.h"|common/format.h:1: common/ includes base/palette.h, and base/ is not below common/
common/format.h|"core/log.h"|common/format.h:1: common/ includes core/log.h, and core/ is no folder of the console
ui/widgets.h|"domain/fleet.h"|ui/widgets.h:1: ui/ includes domain/fleet.h, and domain/ is no folder of the console
service/storage/store.cpp|"domain/fleet.h"|service/storage/store.cpp:1: storage/ includes domain/fleet.h, and domain/ is not below storage/
service/core/log.cpp|"storage/store.h"|service/core/log.cpp:1: core/ includes storage/store.h, and storage/ is not below core/
service/domain/fleet.cpp|"http/front.h"|service/domain/fleet.cpp:1: domain/ includes http/front.h, and http/ is not below domain/
service/http/front.cpp|"sim/fleet.h"|service/http/front.cpp:1: http/ includes sim/fleet.h, and sim/ is not below http/
service/http/front.cpp|"cli/serve.h"|service/http/front.cpp:1: http/ includes cli/serve.h, and cli/ is not below http/
service/domain/fleet.cpp|"ui/widgets.h"|service/domain/fleet.cpp:1: domain/ includes ui/widgets.h, and ui/ is no folder of the service
service/jobs/timer.cpp|"core/log.h"|service/jobs/timer.cpp: folder jobs/ of the service is not in the layer table
widgets/button.h|<QWidget>|widgets/button.h: folder widgets/ of the console is not in the layer table
CASES

if [ "$failures" -gt 0 ]; then
    echo "$failures case(s) failed"
    exit 1
fi
echo "the layer check passed the clean tree and refused all $cases planted includes"

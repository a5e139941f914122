#!/bin/bash
# Checks vorta.rc against Android 8.1's init, from ../shared/android-8.1.tar.xz:
# the section keywords (init.cpp), the commands of an action with their
# argument counts (builtins.cpp) and the options of a service with theirs
# (service.cpp) are taken from init's own tables at check time, and every
# line of vorta.rc must use one of them with a count they accept. It also
# checks what the service relies on beside init: its binary has a label in
# sepolicy/file_contexts (init refuses a service without a domain), the
# donor that post-fs-data removes is the one the tool creates, and
# vorta_stop.sh follows the stop protocol (run against stand-ins for
# getprop, setprop, pidof, kill and sleep).
#
# It proves that init parses every line as intended; it does not run init,
# so it cannot prove that a trigger ever fires on a given device. Run from
# anywhere.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
archive=$top/../shared/android-8.1.tar.xz
rc_file=$top/vorta.rc

fail() {
    echo "init check: $*" >&2
    echo "init check: FAILED"
    exit 1
}
[ -f "$archive" ] || fail "$archive is missing: the Android 8.1 platform files are needed"
[ -f "$rc_file" ] || fail "no vorta.rc"

tmp=$(mktemp -d /tmp/vorta-init.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
init=android-8.1/system/core/init
tar -xJf "$archive" -C "$tmp" "$init/builtins.cpp" "$init/service.cpp" "$init/service.h" \
    "$init/init.cpp" || fail "$archive holds no $init sources"
init=$tmp/$init

# One "keyword min max" line per entry of a keyword table: the table's lines
# from `name = {` to `};`, joined, entries {"word", {min, max, ...}}.
gids=$(sed -n 's/^#define NR_SVC_SUPP_GIDS \([0-9]*\).*/\1/p' "$init/service.h")
[ -n "$gids" ] || fail "no NR_SVC_SUPP_GIDS in service.h"
table() {
    sed -n "/$2 = {/,/};/p" "$1" | tr -d '\n' |
        grep -oE '\{"[^"]+",[[:space:]]*\{[[:space:]]*[0-9]+,[[:space:]]*[^,]+,' |
        sed -E 's/\{"([^"]+)",[[:space:]]*\{[[:space:]]*([0-9]+),[[:space:]]*([^,]+),/\1 \2 \3/' |
        sed -E "s/ kMax\$/ 1000000/; s/ NR_SVC_SUPP_GIDS \+ 1\$/ $((gids + 1))/"
}
table "$init/builtins.cpp" builtin_functions >"$tmp/commands"
table "$init/service.cpp" option_parsers >"$tmp/options"
grep -oE 'AddSectionParser\("[a-z_]+"' "$init/init.cpp" | sed -E 's/.*"(.*)"/\1/' >"$tmp/sections"
for t in commands options sections; do
    [ -s "$tmp/$t" ] || fail "no $t found in init's sources"
    if grep -vqE '^[a-z0-9_.]+( [0-9]+ [0-9]+)?$' "$tmp/$t"; then
        fail "an entry of init's $t table was not understood: $(grep -vE '^[a-z0-9_.]+( [0-9]+ [0-9]+)?$' "$tmp/$t" | head -1)"
    fi
done
echo "init: 8.1 tables: $(wc -l <"$tmp/commands") commands, $(wc -l <"$tmp/options") service options, sections $(tr '\n' ' ' <"$tmp/sections")"

# vorta.rc as init reads it: a line continued by a trailing backslash is
# joined to the next, and a word that begins with # starts a comment. Any
# line whose first word names a section begins one, indented or not.
rc=0
awk -v cmds="$tmp/commands" -v opts="$tmp/options" -v secs="$tmp/sections" '
BEGIN {
    while ((getline l < cmds) > 0) { split(l, f, " "); cmin[f[1]] = f[2]; cmax[f[1]] = f[3] }
    while ((getline l < opts) > 0) { split(l, f, " "); omin[f[1]] = f[2]; omax[f[1]] = f[3] }
    while ((getline l < secs) > 0) section[l] = 1
    bad = 0; kind = ""
}
function complain(msg) { printf "vorta.rc:%d: %s\n", start, msg; bad = 1 }
function count_ok(n, lo, hi) { return n >= lo && n <= hi }
{
    if (pending == "") start = NR
    line = pending $0
    if (line ~ /\\$/) { pending = substr(line, 1, length(line) - 1); next }
    pending = ""
    n = 0
    split(line, w, /[ \t]+/)
    for (i = 1; i in w; i++) {
        if (w[i] == "") continue
        if (w[i] ~ /^#/) break
        args[++n] = w[i]
    }
    if (n == 0) next
    k = args[1]
    if (k in section) {
        kind = k
        if (k == "service") {
            if (n < 3) complain("service needs a name and a binary")
            else { services++; service_path = args[3]; printf "init: ok service %s %s\n", args[2], args[3] }
        } else if (k == "on") {
            if (n < 2) complain("on needs a trigger")
            for (i = 2; i <= n; i++) {
                if (i % 2 == 1) { if (args[i] != "&&") complain("triggers are joined by &&, not " args[i]) ; continue }
                if (args[i] !~ /^property:[A-Za-z0-9_.@:-]+=.+$/ && args[i] !~ /^[a-z0-9_-]+$/)
                    complain("\"" args[i] "\" is no trigger")
            }
            trigger = args[2]
            printf "init: ok on %s\n", trigger
        } else printf "init: ok %s\n", k
        next
    }
    if (kind == "") { complain("\"" k "\" before any section"); next }
    if (kind == "service") {
        if (!(k in omin)) complain("\"" k "\" is no service option of 8.1 init")
        else if (!count_ok(n - 1, omin[k], omax[k]))
            complain(sprintf("service option %s takes %d to %d arguments, not %d", k, omin[k], omax[k], n - 1))
        else printf "init: ok option %s\n", k
    } else if (kind == "on") {
        if (!(k in cmin)) complain("\"" k "\" is no command of 8.1 init")
        else if (!count_ok(n - 1, cmin[k], cmax[k]))
            complain(sprintf("command %s takes %d to %d arguments, not %d", k, cmin[k], cmax[k], n - 1))
        else {
            printf "init: ok command %s\n", k
            if (k == "rm" && trigger == "post-fs-data") print "REMOVES " args[2] > "/dev/stderr"
        }
    } else complain("\"" k "\" inside an " kind " section")
}
END {
    if (services != 1) { printf "vorta.rc: %d services, want 1\n", services; bad = 1 }
    print "SERVICE " service_path > "/dev/stderr"
    exit bad
}' "$rc_file" 2>"$tmp/facts" || rc=1

# The binary that init starts has a domain: a file_contexts entry of an
# executable's type (the policy check compiles that type's transition).
path=$(sed -n 's/^SERVICE //p' "$tmp/facts")
label=""
if [ -f sepolicy/file_contexts ]; then
    while read -r regex context; do
        case "$regex" in '' | '#'*) continue ;; esac
        if echo "$path" | grep -qxE "$regex"; then label=$context; fi
    done <sepolicy/file_contexts
fi
if [[ "$label" =~ ^u:object_r:[a-z0-9_]+_exec:s0$ ]]; then
    echo "init: ok $path is labelled $label"
else
    echo "vorta.rc: $path has no executable's label in sepolicy/file_contexts (${label:-none}):" \
        "8.1 init would refuse the service"
    rc=1
fi

# post-fs-data removes the donor the tool creates below /data.
donor=$(sed -n 's/.*kDonorName\[\] = "\(.*\)";/\1/p' run/shared/run_state.cpp)
[ -n "$donor" ] || fail "no kDonorName in run/shared/run_state.cpp"
if grep -qx "REMOVES /data$donor" "$tmp/facts"; then
    echo "init: ok post-fs-data removes the donor /data$donor"
else
    echo "vorta.rc: no \`rm /data$donor\` on post-fs-data: a donor left by a power loss keeps its blocks"
    rc=1
fi

# vorta_stop.sh against stand-ins: each case gives the states init.svc.vorta
# reads, one per getprop call (the last one repeats), and what must happen.
stop_case() {
    local name=$1 states=$2 grace=$3 want_status=$4 want_log=$5 bin=$tmp/stop.$1
    mkdir -p "$bin"
    printf '%s\n' $states >"$bin/states"
    cat >"$bin/getprop" <<EOF
#!/bin/sh
s=\$(head -n 1 "$bin/states"); [ \$(wc -l <"$bin/states") -gt 1 ] && sed -i 1d "$bin/states"
echo "\$s"
EOF
    printf '#!/bin/sh\necho "setprop $*" >>"%s/log"\n' "$bin" >"$bin/setprop"
    printf '#!/bin/sh\necho 4242\n' >"$bin/pidof"
    printf '#!/bin/sh\necho "kill $*" >>"%s/log"\n' "$bin" >"$bin/kill"
    printf '#!/bin/sh\n' >"$bin/sleep"
    chmod +x "$bin"/*
    : >"$bin/log"
    local status=0
    # kill is a shell builtin: the stand-in replaces it through a function.
    PATH=$bin:$PATH sh -c 'kill() { "'"$bin"'/kill" "$@"; }; . "$0"' "$top/vorta_stop.sh" "$grace" ||
        status=$?
    local log
    log=$(tr '\n' ';' <"$bin/log")
    if [ "$status" = "$want_status" ] && [ "$log" = "$want_log" ]; then
        echo "init: ok vorta_stop.sh $name"
    else
        echo "vorta_stop.sh $name: status $status, did \"$log\"; want status $want_status, \"$want_log\""
        rc=1
    fi
}
stop_case not-running "stopped" 5 0 ""
stop_case never-started "" 5 0 ""
stop_case stops-in-time "running running running stopped" 5 0 "kill -USR1 4242;"
stop_case grace-runs-out "running" 3 1 "kill -USR1 4242;setprop ctl.stop vorta;"

if [ "$rc" -eq 0 ]; then echo "init check: passed"; else echo "init check: FAILED"; fi
exit "$rc"

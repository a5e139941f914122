#!/bin/bash
# Builds the tool's SELinux policy (sepolicy/) into Android 8.1's platform
# policy, from ../shared/android-8.1.tar.xz, the way the 8.1 build makes
# its platform policy: m4 over the policy files in the build's order, each
# taken from system/sepolicy's public/ and private/ and then from sepolicy/
# (where a device's BOARD_PLAT_PRIVATE_SEPOLICY_DIR puts it), and then
# `checkpolicy -M -c 30`, which compiles it and checks every neverallow of
# the platform and of the tool's own policy. It does so for a user and a
# userdebug build, whose neverallows differ. The types that file_contexts
# and property_contexts name must be declared in the result.
#
# It proves that the policy compiles and that no rule of it breaks a
# neverallow; it does not prove that a run on a device needs nothing more
# (only a device's audit log shows that), nor does it check a vendor
# policy or the CIL mapping files. Run from anywhere; needs m4 and
# checkpolicy (tools/setup.sh). With VORTA_KEEP_POLICY=FILE the compiled user
# policy is kept there, to be queried with sesearch.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
archive=$top/../shared/android-8.1.tar.xz
policy=$top/sepolicy

fail() {
    echo "sepolicy check: $*" >&2
    echo "sepolicy check: FAILED"
    exit 1
}
[ -f "$archive" ] || fail "$archive is missing: the Android 8.1 platform files are needed"
for tool in m4 checkpolicy; do
    command -v "$tool" >/dev/null || fail "$tool is missing (tools/setup.sh)"
done
[ -d "$policy" ] || fail "no sepolicy/ folder"

tmp=$(mktemp -d /tmp/vorta-sepolicy.XXXXXX)
trap '[ -n "${VORTA_KEEP_POLICY:-}" ] && cp "$tmp"/sepolicy.user "$VORTA_KEEP_POLICY"; rm -rf "$tmp"' EXIT
tar -xJf "$archive" -C "$tmp" android-8.1/sepolicy
plat=$tmp/android-8.1/sepolicy
[ -f "$plat/public/domain.te" ] || fail "$archive holds no android-8.1/sepolicy"
# Beside the platform's folders, so that m4's line markers name each file by
# a short path of its own (public/domain.te, vorta/vorta.te).
cp -r "$policy" "$plat/vorta"

# The 8.1 build's list of policy files, in its order (system/sepolicy's
# Android.mk, sepolicy_build_files).
build_files=(security_classes initial_sids access_vectors global_macros neverallow_macros
    mls_macros mls_decl mls policy_capabilities te_macros attributes ioctl_defines
    ioctl_macros '*.te' roles_decl roles users initial_sid_contexts fs_use genfs_contexts
    port_contexts)
dirs=(public private vorta)

policy_files() {
    local name dir f
    for name in "${build_files[@]}"; do
        for dir in "${dirs[@]}"; do
            # As make's $(sort $(wildcard ...)): sorted, absent ones skipped.
            for f in $(cd "$plat" && LC_ALL=C ls -d $dir/$name 2>/dev/null | LC_ALL=C sort); do
                echo "$f"
            done
        done
    done
}

rc=0
for variant in user userdebug; do
    conf=$tmp/policy.$variant.conf
    # shellcheck disable=SC2046
    (cd "$plat" && m4 -D mls_num_sens=1 -D mls_num_cats=1024 \
        -D target_build_variant=$variant -D target_with_dexpreopt=false \
        -D target_arch=arm -D target_with_asan=false -D target_full_treble=true \
        -D target_has_legacy_camera_hal1=false \
        -D target_needs_platform_text_relocations=false \
        -s $(policy_files)) >"$conf" || fail "m4 failed"
    grep -q '^type vorta,' "$conf" || fail "the m4 output has no domain vorta: is sepolicy/vorta.te there?"
    if out=$(cd "$plat" && checkpolicy -M -c 30 -o "$tmp/sepolicy.$variant" "$conf" 2>&1); then
        echo "sepolicy $variant: compiled with every neverallow checked"
    else
        echo "sepolicy $variant: checkpolicy refused the policy:"
        echo "$out" | sed 's/^/    /'
        rc=1
    fi
done

# Every context the tool's contexts files give names a declared type.
conf=$tmp/policy.user.conf
for contexts in file_contexts property_contexts; do
    [ -f "$policy/$contexts" ] || continue
    while read -r line; do
        case "$line" in '' | '#'*) continue ;; esac
        context=${line##*[[:space:]]}
        type=$(echo "$context" | awk -F: 'NF == 4 && $1 == "u" && $2 == "object_r" && $4 == "s0" {print $3}')
        if [ -z "$type" ]; then
            echo "sepolicy: $contexts: \"$line\" has no context of the form u:object_r:TYPE:s0"
            rc=1
        elif ! grep -qE "^type $type[,;]" "$conf"; then
            echo "sepolicy: $contexts: type $type is not declared"
            rc=1
        else
            echo "sepolicy $contexts: $type declared"
        fi
    done <"$policy/$contexts"
done

if [ "$rc" -eq 0 ]; then echo "sepolicy check: passed"; else echo "sepolicy check: FAILED"; fi
exit "$rc"

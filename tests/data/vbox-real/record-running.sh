#!/bin/bash
# record-running.sh BIN [OUT]: records what a real VirtualBox that runs machines (7.1.6 here)
# answers around a running machine into OUT (default: 7.1.6-running beside this script):
# showvminfo per state, controlvm and snapshot answers and refusals per state, startvm from
# saved, the VM logs of every start, the log listing after five starts, and the log of a guest
# that floods it. Needs nasm. Each file as the 45 reference recordings: the command line,
# stdout, stderr, exit status, with the work directory rewritten to /srv/vboxtest and
# VirtualBox's own directory to /srv/vbox-7.1.6-mgmt.
set -eu
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
out=${2:-$here/7.1.6-running}
work=$(mktemp -d /tmp/vbox-record-XXXXXX)
root=$work/vboxtest
export PATH=$bin:$PATH VBOX_USER_HOME=$root/home VBOX_IPC_SOCKETID=record-$$
mkdir -p "$root/vms" "$VBOX_USER_HOME" "$out"
rm -f "$out"/*.txt "$out"/*.log "$out"/*.list

cleanup() {
    for vm in t f; do
        VBoxManage controlvm $vm poweroff >/dev/null 2>&1 || true
        VBoxManage unregistervm $vm --delete >/dev/null 2>&1 || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

# Where VirtualBox is unpacked is this machine's own: it becomes /srv/vbox-7.1.6-mgmt.
install_dir=$(cd "$bin/.." && pwd)
rewrite() { sed -e "s#$root#/srv/vboxtest#g" -e "s#$install_dir#/srv/vbox-7.1.6-mgmt#g"; }

# rec NAME ARGS...: one recording.
rec() {
    local name=$1
    shift
    local o=$work/out e=$work/err rc=0
    VBoxManage "$@" >"$o" 2>"$e" || rc=$?
    {
        printf '$ VBoxManage'
        printf ' %q' "$@"
        printf '\n--- stdout ---\n'
        cat "$o"
        printf -- '--- stderr ---\n'
        cat "$e"
        printf -- '--- exit status: %s ---\n' "$rc"
    } | rewrite >"$out/$name.txt"
}

state() { VBoxManage showvminfo "$1" --machinereadable | sed -n 's/^VMState="\(.*\)"/\1/p'; }
wait_state() {
    for _ in $(seq 300); do
        [ "$(state "$1")" = "$2" ] && return 0
        sleep 0.1
    done
    echo "machine $1 never reached $2" >&2
    return 1
}
# wait_log VM TEXT: until the machine's current VBox.log holds TEXT.
wait_log() {
    for _ in $(seq 600); do
        grep -q -- "$2" "$root/vms/$1/Logs/VBox.log" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "VBox.log of $1 never showed $2" >&2
    return 1
}
keep_log() { rewrite <"$root/vms/$1/Logs/VBox.log" >"$out/$2.log"; }

disk() {
    nasm -f bin -o "$work/boot.bin" "$here/guest/$1.asm"
    cp "$work/boot.bin" "$work/disk.raw"
    truncate -s 1M "$work/disk.raw"
    VBoxManage convertfromraw "$work/disk.raw" "$root/vms/$2" --format VDI >/dev/null 2>&1
    rm -f "$work/disk.raw"
}
disk bootlog d.vdi
disk flood f.vdi

machine() {
    rec "$2a-createvm" createvm --name "$1" --ostype Other --register --basefolder "$root/vms"
    rec "$2b-modifyvm" modifyvm "$1" --memory 32 --boot1 disk --boot2 none --nic1 nat
    rec "$2c-storagectl" storagectl "$1" --name SATA --add sata --portcount 1
    rec "$2d-storageattach" storageattach "$1" --storagectl SATA --port 0 --device 0 --type hdd \
        --medium "$root/vms/$3"
}

machine t 01 d.vdi
# Stopped before its first start.
rec 02-controlvm-pause-poweroff controlvm t pause
rec 03-startvm startvm t --type headless
wait_log t 'bootlog: tick 1'
rec 04-showvminfo-mr-running showvminfo t --machinereadable
rec 05-controlvm-resume-running controlvm t resume
rec 06-controlvm-cpuexecutioncap-running controlvm t cpuexecutioncap 50
rec 07-controlvm-setlinkstate1-off-running controlvm t setlinkstate1 off
rec 08-controlvm-setlinkstate1-on-running controlvm t setlinkstate1 on
rec 09-controlvm-natpf1-running controlvm t natpf1 web,tcp,127.0.0.1,47811,,80
rec 10-controlvm-natpf1-delete-running controlvm t natpf1 delete web
rec 11-snapshot-take-live-running snapshot t take live1 --live
rec 12-startvm-running startvm t --type headless
rec 13-modifyvm-running modifyvm t --memory 64
rec 14-snapshot-restorecurrent-running snapshot t restorecurrent
rec 15-controlvm-pause-running controlvm t pause
rec 16-showvminfo-mr-paused showvminfo t --machinereadable
rec 17-controlvm-pause-paused controlvm t pause
rec 18-controlvm-cpuexecutioncap-paused controlvm t cpuexecutioncap 100
rec 19-controlvm-setlinkstate1-paused controlvm t setlinkstate1 off
rec 20-controlvm-natpf1-paused controlvm t natpf1 web,tcp,127.0.0.1,47812,,80
rec 21-snapshot-take-live-paused snapshot t take live2 --live
rec 22-controlvm-resume-paused controlvm t resume
rec 23-controlvm-savestate-running controlvm t savestate
keep_log t 24-VBox-running-to-saved
rec 25-showvminfo-mr-saved showvminfo t --machinereadable
rec 26-controlvm-pause-saved controlvm t pause
rec 27-controlvm-resume-saved controlvm t resume
rec 28-controlvm-savestate-saved controlvm t savestate
rec 29-controlvm-cpuexecutioncap-saved controlvm t cpuexecutioncap 50
rec 30-controlvm-setlinkstate1-saved controlvm t setlinkstate1 on
rec 31-controlvm-natpf1-saved controlvm t natpf1 web2,tcp,127.0.0.1,47813,,80
rec 32-snapshot-take-saved snapshot t take saved1
rec 33-snapshot-take-live-saved snapshot t take saved2 --live
rec 34-startvm-saved startvm t --type headless
wait_log t 'bootlog: tick'
rec 35-showvminfo-mr-restored showvminfo t --machinereadable
rec 36-controlvm-poweroff-running controlvm t poweroff
keep_log t 37-VBox-saved-to-poweroff
rec 38-showvminfo-mr-poweroff showvminfo t --machinereadable
rec 39-controlvm-resume-poweroff controlvm t resume
rec 40-controlvm-savestate-poweroff controlvm t savestate
rec 41-controlvm-poweroff-poweroff controlvm t poweroff
rec 42-controlvm-cpuexecutioncap-poweroff controlvm t cpuexecutioncap 50
rec 43-controlvm-setlinkstate1-poweroff controlvm t setlinkstate1 on
rec 44-controlvm-natpf1-poweroff controlvm t natpf1 web3,tcp,127.0.0.1,47814,,80
rec 45-snapshot-restorecurrent-poweroff snapshot t restorecurrent
rec 46-showvminfo-mr-restorecurrent showvminfo t --machinereadable
rec 47-startvm-restored-snapshot startvm t --type headless
wait_log t 'bootlog: tick'
# The VM process killed: the machine is left aborted.
pid=$(sed -n 's/.*Process ID: \([0-9]*\).*/\1/p' "$root/vms/t/Logs/VBox.log")
kill -KILL "$pid"
wait_state t aborted
keep_log t 48-VBox-killed
rec 49-showvminfo-mr-aborted showvminfo t --machinereadable
rec 50-controlvm-poweroff-aborted controlvm t poweroff
rec 51-snapshot-restorecurrent-aborted snapshot t restorecurrent
rec 52-startvm-aborted startvm t --type headless
wait_log t 'bootlog: tick 1'
rec 53-controlvm-poweroff-after-aborted controlvm t poweroff
rec 54-startvm-fifth startvm t --type headless
wait_log t 'bootlog: tick 1'
rec 55-controlvm-poweroff-fifth controlvm t poweroff
# Five starts: the log history keeps three.
(cd "$root/vms/t/Logs" && ls) >"$out/56-logs-after-five-starts.list"

# A guest that writes 40000 lines: the release log mutes it after 32768.
machine f 60 f.vdi
rec 61-startvm-flood startvm f --type headless
wait_log f 'muting it'
sleep 1
rec 62-controlvm-poweroff-flood controlvm f poweroff
# The kept log leaves out the flood's lines but its first and last three (1.8 MB of the same
# line); a comment says how many guest lines the full log held.
log=$root/vms/f/Logs/VBox.log
last=$(grep -o 'Guest Log: flood: line [0-9]*' "$log" | tail -1 | awk '{ print $NF }')
echo "# guest lines in the full log: $(grep -c 'Guest Log:' "$log")" >"$out/63-VBox-flood.log"
rewrite <"$log" |
    awk -v last="$last" '/Guest Log: flood: line / { n = $NF + 0; if (n > 3 && n <= last - 3) next }
        { print }' >>"$out/63-VBox-flood.log"
rec 64-unregistervm-flood unregistervm f --delete
rec 65-unregistervm-t unregistervm t --delete

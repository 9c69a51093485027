#!/usr/bin/env bash
# The host-controller test: script.ports runs on the emulated controller and,
# inside a virtual machine (qemu's software CPU, Debian's kernel, an
# initramfs of busybox, quorvik-hostfdc and a static quorvik-ports), on that
# machine's floppy controller through --drive-a host. Both outputs must match
# expected.txt, and both image files must end up the same: the original with
# the sector the script writes and the track it formats.
#   vm-test.sh BUILD_DIR
# Exit 77 (skipped) only where no virtual machine can be started.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1

skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAILED: $*"
  exit 1
}

qemu=$(command -v qemu-system-x86_64 || true)
[ -n "$qemu" ] || skip "no qemu-system-x86_64 (Debian package qemu-system-x86)"
kernel=$(ls /boot/vmlinuz-* 2>/dev/null | sort -V | tail -n 1 || true)
[ -n "$kernel" ] && [ -r "$kernel" ] || skip "no readable kernel /boot/vmlinuz-* (Debian package linux-image-amd64)"
busybox=$(command -v busybox || true)
[ -n "$busybox" ] || skip "no busybox (Debian package busybox-static)"
if readelf -l "$busybox" 2>/dev/null | grep -q "Requesting program interpreter"; then
  skip "$busybox is not statically linked (Debian package busybox-static)"
fi
command -v cpio >/dev/null || skip "no cpio"
helper=$build/tools/quorvik-hostfdc-static
console=$build/tools/quorvik-ports-static
emulated=$build/tools/quorvik-ports
probe=$build/tests/machine/quorvik-hostfdc-probe-static
for f in "$helper" "$console" "$emulated" "$probe"; do
  [ -x "$f" ] || fail "$f was not built"
done

work=$(mktemp -d)
# QUORVIK_VM_KEEP=1 keeps the files for a look after a failure.
if [ -n "${QUORVIK_VM_KEEP:-}" ]; then
  echo "files in $work"
else
  trap 'rm -rf "$work"' EXIT
fi

# A 1.44M image whose every byte says where it is.
perl -e 'binmode STDOUT; for $s (0..2879) { print pack("C*", map { ($s * 7 + $_ * 3 + ($s >> 8)) & 0xff } 0..511); }' \
  >"$work/original.img"

# The image as the script must leave it: sector 5 of cylinder 0 head 1 (LBA
# 22) holds the pattern, cylinder 1 head 1 (LBA 54-71) the filler 0xf6 (but
# qemu's controller does not format).
perl -e '
  open(my $f, "<:raw", $ARGV[0]) or die; local $/; my $img = <$f>;
  substr($img, 22 * 512, 512) = pack("C*", map { ($_ * 37 + 11) & 0xff } 0..511);
  binmode STDOUT; print $img;' "$work/original.img" >"$work/expected-qemu.img"
perl -e '
  open(my $f, "<:raw", $ARGV[0]) or die; local $/; my $img = <$f>;
  substr($img, 54 * 512, 18 * 512) = "\xf6" x (18 * 512);
  binmode STDOUT; print $img;' "$work/expected-qemu.img" >"$work/expected.img"

# expected.txt with its directives expanded for one controller (emulated or
# qemu), one line each.
expand() {
  local img=$1 for=$2 on=1
  while IFS= read -r line; do
    case "$line" in
      "#"* | "") ;;
      "@for all") on=1 ;;
      "@for "*) [ "${line#@for }" = "$for" ] && on=1 || on=0 ;;
      *)
        [ "$on" = 1 ] || continue
        case "$line" in
          "@sector "*)
            set -- $line
            dd if="$img" bs=512 skip="$2" count="$3" status=none | head -c "${4:-$(($3 * 512))}" |
              od -An -v -tx1 -w16 | sed 's/^ //'
            ;;
          "@pattern")
            perl -e 'binmode STDOUT; print pack("C*", map { ($_ * 37 + 11) & 0xff } 0..511)' |
              od -An -v -tx1 -w16 | sed 's/^ //'
            ;;
          "@fill "*)
            set -- $line
            perl -e 'binmode STDOUT; print chr(hex($ARGV[0])) x $ARGV[1]' "$2" "$3" |
              od -An -v -tx1 -w16 | sed 's/^ //'
            ;;
          *) echo "$line" ;;
        esac
        ;;
    esac
  done <"$here/expected.txt"
}

# Line by line; '??' in the expectation matches any byte.
check() {
  local what=$1 got=$2 want=$3
  if ! awk -v what="$what" '
      NR == FNR { want[FNR] = $0; n = FNR; next }
      { got[FNR] = $0; m = FNR }
      END {
        bad = 0
        for (i = 1; i <= (n > m ? n : m); i++) {
          w = want[i]; g = got[i]
          if (w == "??" && g ~ /^[0-9a-f][0-9a-f]$/) continue
          if (w != g) {
            printf "%s: line %d: expected \"%s\", got \"%s\"\n", what, i, w, g
            if (++bad >= 10) break
          }
        }
        exit bad > 0
      }' "$want" "$got"; then
    fail "$what: the output differs from expected.txt"
  fi
}

# 1. The emulated controller.
cp "$work/original.img" "$work/emulated.img"
"$emulated" --drive-a "$work/emulated.img" <"$here/script.ports" >"$work/emulated.out" ||
  fail "quorvik-ports on the emulated controller failed"
expand "$work/original.img" emulated >"$work/expected-emulated.out"
check "emulated controller" "$work/emulated.out" "$work/expected-emulated.out"
cmp "$work/emulated.img" "$work/expected.img" || fail "the emulated controller's image is not as expected"
echo "emulated controller: output and image as expected"

# 2. The virtual machine's controller through the helper.
root=$work/root
mkdir -p "$root/bin" "$root/proc" "$root/sys" "$root/dev" "$root/etc"
# The accounts --run may start its program as.
printf 'root:x:0:0:root:/:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\nfloppy:x:25:nobody\n' >"$root/etc/group"
printf 'passwd: files\ngroup: files\n' >"$root/etc/nsswitch.conf"
cp "$busybox" "$root/bin/busybox"
strip -o "$root/bin/quorvik-hostfdc" "$helper"
strip -o "$root/bin/quorvik-ports" "$console"
strip -o "$root/bin/probe" "$probe"
cp "$here/script.ports" "$root/script.ports"
# The kernel's floppy driver, to see the helper refuse while it is loaded.
kver=${kernel##*/vmlinuz-}
floppyko=$(find "/lib/modules/$kver" -name 'floppy.ko' 2>/dev/null | head -n 1 || true)
[ -n "$floppyko" ] && cp "$floppyko" "$root/floppy.ko"
cat >"$root/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sysfs /sys
/bin/busybox mount -t devtmpfs dev /dev 2>/dev/null
export PATH=/bin
busybox echo "@@@ floppy driver: $(busybox grep -c '^floppy ' /proc/modules)"
# A session at 250 kbit/s first (READ ID finds nothing there on a 1.44M
# diskette): the main script's 500 kbit/s must hold after it.
busybox printf 'out 0x3f2 0x00\nout 0x3f2 0x1c\nwaitirq\n' >/slow.ports
for i in 1 2 3 4; do busybox printf 'out 0x3f5 0x08\nin 0x3f5\nin 0x3f5\n' >>/slow.ports; done
busybox printf 'out 0x3f7 0x02\nout 0x3f5 0x03\nout 0x3f5 0xdf\nout 0x3f5 0x03\nout 0x3f5 0x4a\nout 0x3f5 0x00\nwaitirq 3000\n' >>/slow.ports
/bin/quorvik-ports --drive-a host </slow.ports >/dev/null 2>&1
busybox echo "@@@ SLOW $?"
/bin/quorvik-ports --drive-a host </script.ports >/out.txt 2>/err.txt
rc=$?
busybox echo "@@@ BEGIN"
busybox cat /out.txt
busybox echo "@@@ END $rc"
busybox cat /err.txt | busybox sed 's/^/@@@ ERR /'
# Drive B: of the virtual machine has no diskette: READ ID and READ DATA
# there must end with a message, not wait for ever.
busybox printf 'out 0x3f2 0x00\nout 0x3f2 0x2d\nwaitirq\n' >/empty.ports
for i in 1 2 3 4; do busybox printf 'out 0x3f5 0x08\nin 0x3f5\nin 0x3f5\n' >>/empty.ports; done
busybox printf 'out 0x3f5 0x03\nout 0x3f5 0xdf\nout 0x3f5 0x02\nout 0x3f5 0x4a\nout 0x3f5 0x01\nwaitirq 3000\nin 0x3f4\n' >>/empty.ports
for i in 1 2 3 4 5 6 7; do busybox echo 'in 0x3f5' >>/empty.ports; done
/bin/quorvik-ports --drive-b host:1 </empty.ports >/empty.out 2>&1
busybox echo "@@@ EMPTY $? $(busybox tr '\n' ' ' </empty.out)"
# The helper started first, starting its client itself (--run).
busybox printf 'out 0x3f2 0x00\nout 0x3f2 0x1c\nwaitirq\nout 0x3f5 0x10\nin 0x3f5\n' >/version.ports
SUDO_UID=65534 /bin/quorvik-hostfdc --run /bin/quorvik-ports --drive-a host </version.ports >/version.out 2>&1
busybox echo "@@@ RUN $? $(busybox tr '\n' ' ' </version.out)"
# The program it starts is that user, with the account's groups.
SUDO_UID=65534 /bin/quorvik-hostfdc --run /bin/busybox id >/id.out 2>&1
busybox echo "@@@ RUNID $? $(busybox tr '\n' ' ' </id.out)"
# A client as nobody that speaks the protocol itself tries what the helper
# must not pass, with DMA channel 2 left armed at a marker.
busybox echo "@@@ MODES $(/bin/probe modes | busybox tr '\n' '|')"
/bin/probe dma-arm >/dev/null
SUDO_UID=65534 /bin/quorvik-hostfdc --run /bin/probe attack >/attack.out 2>/dev/null
busybox echo "@@@ ATTACK $? $(busybox tr '\n' '|' </attack.out)"
busybox echo "@@@ DMA $(/bin/probe dma-check)"
# Data phases with real-time priority, 6 s of them in all: the helper's
# limit of real-time CPU time (4 s without blocking) must not stop it.
SUDO_UID=65534 /bin/quorvik-hostfdc --run /bin/probe realtime >/rt.out 2>/dev/null
busybox echo "@@@ RT $? $(busybox tr '\n' '|' </rt.out)"
# Sessions that lose their helper part way: the console, reading a pipe,
# is set going; then the helper is stopped or killed, or the floppy driver
# loaded, and the console must end soon after with one message.
session() {
  busybox rm -f /ctl /$1.out /$1.err /$1.rc
  busybox mkfifo /ctl
  (/bin/quorvik-ports --drive-a host </ctl >/$1.out 2>/$1.err; busybox echo $? >/$1.rc) &
  bg=$!
  exec 3>/ctl
  busybox printf 'out 0x3f2 0x00\nout 0x3f7 0x00\nout 0x3f2 0x1c\nwaitirq\n' >&3
  i=0
  while ! busybox grep -q irq /$1.out 2>/dev/null && [ $i -lt 300 ]; do busybox usleep 100000; i=$((i + 1)); done
  pid=$(busybox pidof quorvik-hostfdc)
  eval "$2"
  t0=$(busybox date +%s)
  for i in 1 2 3 4 5 6 7 8; do busybox printf 'out 0x3f5 0x10\nin 0x3f5\n' >&3; done
  wait $bg
  t1=$(busybox date +%s)
  exec 3>&-
  busybox echo "@@@ SESSION $1 $(busybox cat /$1.rc) $((t1 - t0)) $(busybox wc -l </$1.err) $(busybox tr '\n' ' ' </$1.err)"
}
session stop 'busybox kill -STOP $pid'
session kill 'busybox kill -KILL $pid'
if [ -f /floppy.ko ]; then
  session driver 'busybox insmod /floppy.ko 2>/dev/null'
  /bin/quorvik-ports --drive-a host </dev/null >/dev/null 2>/err2.txt
  busybox echo "@@@ WITH DRIVER $?"
  busybox cat /err2.txt | busybox sed 's/^/@@@ ERR2 /'
fi
busybox echo "@@@ DONE"
busybox sync
busybox poweroff -f
EOF
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet) >"$work/initrd.cpio"

cp "$work/original.img" "$work/vm.img"
accel=tcg
echo "booting $kernel in qemu ($accel)"
start=$(date +%s)
timeout 300 "$qemu" -accel "$accel" -m 256 -smp 1 -display none -monitor none -nic none -no-reboot \
  -kernel "$kernel" -initrd "$work/initrd.cpio" \
  -append "console=ttyS0 quiet loglevel=1 panic=-1 rdinit=/init" \
  -drive if=floppy,index=0,format=raw,file="$work/vm.img" -drive if=floppy,index=1 \
  -serial file:"$work/serial.log" </dev/null >"$work/qemu.log" 2>&1 ||
  { cat "$work/qemu.log"; fail "qemu did not run to the end (status $?)"; }
echo "the virtual machine ran for $(($(date +%s) - start)) s"
tr -d '\r' <"$work/serial.log" >"$work/serial.txt"
grep -q "^@@@ DONE" "$work/serial.txt" || { tail -n 40 "$work/serial.txt"; fail "the virtual machine did not finish its script"; }
grep "^@@@ ERR" "$work/serial.txt" || true
grep -q "^@@@ floppy driver: 0" "$work/serial.txt" || fail "the floppy driver was loaded in the virtual machine"
grep -q "^@@@ SLOW 0" "$work/serial.txt" || fail "the session at 250 kbit/s failed"
sed -n '/^@@@ BEGIN/,/^@@@ END/p' "$work/serial.txt" | sed '1d;$d' >"$work/host.out"
grep -q "^@@@ END 0" "$work/serial.txt" || { cat "$work/host.out"; fail "quorvik-ports --drive-a host failed in the virtual machine"; }
expand "$work/original.img" qemu >"$work/expected-qemu.out"
check "host controller" "$work/host.out" "$work/expected-qemu.out"
cmp "$work/vm.img" "$work/expected-qemu.img" || fail "the virtual machine's image is not as expected"
cmp "$work/host.out" "$work/emulated.out" >/dev/null ||
  echo "note: the outputs differ only where expected.txt allows (the sector READ ID found)"
# Qemu's controller answers READ ID on an empty drive at once (a real one
# waits for an index that never comes; the unit tests cover that); here it
# only has to end.
grep -q "^@@@ EMPTY 0 irq c0 00 c1 00 c2 00 c3 00 irq d0" "$work/serial.txt" ||
  { grep "^@@@ EMPTY" "$work/serial.txt"; fail "READ ID on the empty drive B: did not end"; }
echo "READ ID on an empty drive: $(sed -n 's/^@@@ EMPTY 0 irq c0 00 c1 00 c2 00 c3 00 irq d0 //p' "$work/serial.txt")"
grep -q "^@@@ RUN 0 irq 90 $" "$work/serial.txt" ||
  { grep "^@@@ RUN" "$work/serial.txt"; fail "quorvik-hostfdc --run quorvik-ports did not serve VERSION"; }
echo "quorvik-hostfdc --run: served its client"
grep -q "^@@@ RUNID 0 uid=65534(nobody) gid=65534(nogroup) groups=25(floppy),65534(nogroup) $" "$work/serial.txt" ||
  { grep "^@@@ RUNID" "$work/serial.txt"; fail "quorvik-hostfdc --run did not start its program as SUDO_UID's account with its groups"; }
echo "quorvik-hostfdc --run: the program runs as the caller's account, with its groups"
# What a client as nobody tried, against what the controller's own
# registers say: its DOR with the DMA gate closed, only drive 0 on and
# selected (also after a reset through the data-rate register); after
# SPECIFY with ND clear, DUMPREG and the DOR as after one
# with ND set (read from the controller directly, since qemu's DUMPREG shows
# that bit its own way); the read's bytes through the data register, DMA
# channel 2's marker and count untouched; a command for drive 1 refused.
modes=$(sed -n 's/^@@@ MODES //p' "$work/serial.txt")
nd_set=$(echo "$modes" | sed -n 's/.*nd1 dumpreg \([01]\) dor \(..\)|.*/\1 \2/p')
nd_clear=$(echo "$modes" | sed -n 's/.*nd0 dumpreg \([01]\) dor \(..\)|.*/\1 \2/p')
[ -n "$nd_set" ] && [ -n "$nd_clear" ] && [ "$nd_set" != "$nd_clear" ] ||
  fail "the controller does not show its DMA mode (DUMPREG and DOR after SPECIFY: $modes)"
attack=$(sed -n 's/^@@@ ATTACK //p' "$work/serial.txt")
echo "a client as nobody: $attack"
want="0 uid 65534 units 01 version 90|dor 14|dor 14|dumpreg ${nd_set% *}|dor 14|read 512 bytes|result 00 00 00 00 00 01 02|refused 4 refused command 0x07 for unit 1, which this helper does not serve|"
[ "$attack" = "$want" ] || fail "the helper let a client through (expected \"$want\")"
grep -q "^@@@ DMA marker intact count 01ff$" "$work/serial.txt" ||
  { grep "^@@@ DMA" "$work/serial.txt"; fail "DMA channel 2 moved bytes during the client's attempts"; }
echo "the DMA gate, ND, the other drive's motor, select and commands: all held by the helper"
grep -q "^@@@ RT 0 write 0|status 2|status 2|status 2|survived|$" "$work/serial.txt" ||
  { grep "^@@@ RT" "$work/serial.txt"; fail "the helper's real-time limit stopped it over data phases of 6 s in all"; }
echo "data phases of 6 s in all: the helper's real-time limit bounds each, not their sum"
# A helper stopped or killed part way, or the floppy driver loaded: the
# console ends with status 3 and one message, within the bound (a stopped
# helper: its reply's bound of about 5 s, then 2 s to end it).
session() {
  local line
  line=$(sed -n "s/^@@@ SESSION $1 //p" "$work/serial.txt")
  set -- "$1" "$2" "$3" $line
  [ "$4" = 3 ] && [ "$5" -le "$2" ] && [ "$6" = 1 ] && [[ "$line" == *"$3"* ]] ||
    fail "the console with its helper $1: \"$line\" (status 3 within $2 s and one message \"$3\" expected)"
  echo "helper $1 part way: status 3 after ${5} s: ${line#* * * }"
}
session stop 15 "has gone"
session kill 3 "has gone"
grep -q "^@@@ SESSION driver" "$work/serial.txt" && session driver 3 "the kernel's floppy driver was loaded"
if grep -q "^@@@ WITH DRIVER" "$work/serial.txt"; then
  grep -q "^@@@ WITH DRIVER 1" "$work/serial.txt" || fail "quorvik-ports did not refuse with the floppy driver loaded"
  grep -q "^@@@ ERR2 .*floppy driver" "$work/serial.txt" || fail "no message naming the floppy driver"
  echo "with the floppy driver loaded: refused as it should"
fi
echo "host controller in the virtual machine: output and image as expected"

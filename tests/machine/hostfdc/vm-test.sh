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
for f in "$helper" "$console" "$emulated"; do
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
if [ -f /floppy.ko ] && busybox insmod /floppy.ko 2>/dev/null; then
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
if grep -q "^@@@ WITH DRIVER" "$work/serial.txt"; then
  grep -q "^@@@ WITH DRIVER 1" "$work/serial.txt" || fail "quorvik-ports did not refuse with the floppy driver loaded"
  grep -q "^@@@ ERR2 .*floppy driver" "$work/serial.txt" || fail "no message naming the floppy driver"
  echo "with the floppy driver loaded: refused as it should"
fi
echo "host controller in the virtual machine: output and image as expected"

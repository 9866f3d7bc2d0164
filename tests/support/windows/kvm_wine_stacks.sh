#!/bin/sh
# Prints the stacks of the threads of a Windows test program that runs under Wine, its own
# frames named (function, file and line of the call) from its debug information, which Wine's
# debugger does not read:
#   kvm_wine_stacks.sh WINDOWS_PID PROGRAM.exe DONE_FILE
# The test launcher turns Wine's debugger off; it is on for this one run. DONE_FILE is made at
# the end: the program cannot wait for a Unix process, so it waits for the file.
pid=$1 exe=$2 done=$3
trap 'touch "$done"' EXIT
name=$(basename "$exe" .exe)
process=$(printf '%04x' "$pid")
base=$(x86_64-w64-mingw32-objdump -p "$exe" | awk '/^ImageBase/ { print $2 }')
WINEDLLOVERRIDES='' "${KVM_WINE:-/usr/lib/wine/wine64}" winedbg --command 'bt all' "$pid" 2>&1 |
  while IFS= read -r line; do
    case $line in
      "Backtracing for thread "*)
        case $line in *" in process $process "*) keep=1 ;; *) keep= ;; esac ;;
    esac
    [ -n "$keep" ] || continue
    case $line in
      *" in $name (+0x"*)
        offset=${line##*" in $name (+"}
        offset=${offset%%)*}
        where=$(x86_64-w64-mingw32-addr2line -f -C -e "$exe" \
          "$(printf '0x%x' $((0x$base + offset - 1)))" | paste -sd ' ')
        printf '%s  %s\n' "$line" "$where" ;;
      *) printf '%s\n' "$line" ;;
    esac
  done

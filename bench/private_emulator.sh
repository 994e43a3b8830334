# Sourced by the benches that compare two binaries against one emulator.
#
# start_private_emulator:
# a temporary home in the private mount namespace the bench runs in (a copy
# of /etc/passwd naming it bound over the real one, so that the caller's
# configuration is never read or written), the emulator started on a free
# loopback port with the bucket "bkt", and the configuration of that home
# written once by NEW (both binaries read it).
#
# Needs: $work (with home/, data/ and run/ made), $emu, $new. Sets: HOME,
# emu_pid (for the caller's clean-up), endpoint.
start_private_emulator() {
  local uid
  uid=$(id -u)
  awk -F: -v OFS=: -v uid="$uid" -v home="$work/home" '$3 == uid { $6 = home } { print }' /etc/passwd \
    >"$work/passwd"
  mount --bind "$work/passwd" /etc/passwd
  export HOME="$work/home"

  "$emu" --listen 127.0.0.1:0 --data "$work/data" --cred ak:sk --port-file "$work/port" \
    --bucket bkt >"$work/emu.log" 2>&1 &
  emu_pid=$!
  for _ in $(seq 300); do
    [ -s "$work/port" ] && break
    kill -0 "$emu_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -s "$work/port" ] || { echo "the emulator did not start:" >&2; cat "$work/emu.log" >&2; exit 1; }
  endpoint="http://127.0.0.1:$(cat "$work/port")"
  (cd "$work/run" && "$new" config -i=ak -k=sk -e="$endpoint" >/dev/null)
}

# OLD and NEW from the positional arguments (at most two; the environment's
# where not given), each made absolute and checked to be a program.
take_old_new() {
  [ $# -le 2 ] || usage
  [ $# -ge 1 ] && old=$1
  [ $# -ge 2 ] && new=$2
  if [ -z "$old" ] || [ -z "$new" ]; then usage; fi
  old=$(realpath "$old")
  new=$(realpath "$new")
  for b in "$old" "$new"; do
    [ -x "$b" ] || { echo "not a program: $b" >&2; exit 2; }
  done
}

#!/usr/bin/env bash
# Stops what start.sh started in RUN_DIR (the far end, then kamailio), by pid.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
run_dir=${1:?usage: stop.sh RUN_DIR}
pid_file="$run_dir/baresip/baresip.pid"
if [ -f "$pid_file" ]; then
  pid=$(cat "$pid_file")
  # Ended outright: an unregistration towards the kamailio that stops next would only delay it.
  kill -9 "$pid" 2>/dev/null
  rm -f "$pid_file"
fi
bash "$root/infra/kamailio/stop.sh" "$run_dir/kamailio"

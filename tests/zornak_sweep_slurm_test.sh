#!/usr/bin/env bash
# A real single-node Slurm runs a sweep: munged, slurmctld and slurmd (Debian
# packages munge, slurmctld, slurmd, slurm-client) are started here with a
# configuration, key, state and logs in a scratch directory, the two-task
# array job of `zornak sweep slurm --submit` runs two tiny runs to the end, and
# every daemon is stopped when the script ends. Skipped (status 77) where the
# programs are missing or the daemons cannot start.
set -euo pipefail
bin_dir=$1

skip() {
  echo "SKIP: $*"
  exit 77
}
for program in munged mungekey slurmctld slurmd sbatch squeue sinfo scontrol; do
  command -v "$program" >/dev/null ||
    skip "$program is missing (Debian packages munge, slurmctld, slurmd, slurm-client)"
done
[ "$(id -u)" -eq 0 ] || skip "slurmd runs jobs as their users and needs root here"

# How long the test waits for a state (a daemon up, a job done) before it
# gives up: far beyond what a slow, loaded machine needs, so that reaching a
# limit means a hang.
daemon_limit=120
job_limit=600
# Waits until the command succeeds, looking every tenth of a second, for at
# most LIMIT seconds; its status says whether it did.
wait_until() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.1
  done
}

scratch=$(mktemp -d)
chmod 0700 "$scratch"
daemons=()
stop_daemons() {
  for pid in "${daemons[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${daemons[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap stop_daemons EXIT
show_logs() {
  for log in "$scratch"/*.log; do echo "--- $log"; tail -n 20 "$log" || true; done
}

# munge: its own key and socket.
mungekey --create --keyfile="$scratch/munge.key" >/dev/null 2>&1 || skip "mungekey can not create a key"
chmod 0600 "$scratch/munge.key"
munged --foreground --force --key-file="$scratch/munge.key" --socket="$scratch/munge.socket" \
  --pid-file="$scratch/munged.pid" --log-file="$scratch/munged.log" --seed-file="$scratch/munged.seed" \
  >>"$scratch/munged.log" 2>&1 &
daemons+=($!)
wait_until "$daemon_limit" test -S "$scratch/munge.socket" || { show_logs; skip "munged did not start"; }

# Slurm: one node with two CPUs, ports of its own.
host=$(hostname -s)
port=$((20000 + RANDOM % 20000))
mkdir -p "$scratch/state" "$scratch/spool"
cat >"$scratch/slurm.conf" <<EOF
ClusterName=zornaktest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$port
SlurmdPort=$((port + 1))
AuthType=auth/munge
AuthInfo=socket=$scratch/munge.socket
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$scratch/state
SlurmdSpoolDir=$scratch/spool
SlurmctldPidFile=$scratch/slurmctld.pid
SlurmdPidFile=$scratch/slurmd.pid
SlurmctldLogFile=$scratch/slurmctld.log
SlurmdLogFile=$scratch/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/builtin
MpiDefault=none
ReturnToService=2
NodeName=$host NodeAddr=127.0.0.1 CPUs=2 RealMemory=1000 State=UNKNOWN
PartitionName=test Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF=$scratch/slurm.conf
slurmctld -D -i -f "$SLURM_CONF" >>"$scratch/slurmctld.log" 2>&1 &
daemons+=($!)
slurmd -D -f "$SLURM_CONF" -N "$host" >>"$scratch/slurmd.log" 2>&1 &
daemons+=($!)
node_idle() {
  state=$(sinfo -h -N -o %T 2>/dev/null | head -n 1 || true)
  [ "$state" = idle ]
}
state=
wait_until "$daemon_limit" node_idle ||
  { show_logs; skip "the Slurm daemons did not start (node state: ${state:-none})"; }
echo "Slurm is up: node $host idle"

# Tiny data and a base run: two modalities of three values, 12 training and
# 6 test samples of two classes, two square layers per modality.
work=$scratch/work
mkdir -p "$work/data" "$work/base/output"
"$bin_dir/tiny_data" "$work/data" 12
{
  echo "number_of_modalities 2"
  for m in 1 2; do
    echo "visible_nodes_in_modality_$m 3"
    echo "visible_type_modality_$m real"
    echo "train_file_modality_$m ../data/train_m$m.txt"
    echo "test_file_modality_$m ../data/test_m$m.txt"
    echo "hidden_layers_in_modality_$m 2"
    echo "hidden_nodes_in_modality_${m}_layer_1 3"
    echo "hidden_nodes_in_modality_${m}_layer_2 3"
  done
  echo "number_of_joint_hidden_layers 1"
  echo "number_of_joint_hidden_nodes_layer_1 4"
} >"$work/base/arch.txt"
cat >"$work/base/run_configuration.txt" <<EOF
Model_type discriminative
method MF_PMC
number_of_training_samples 12
number_of_test_samples 6
number_of_classes 2
number_of_generated_samples 0
number_of_fantasy_particles 4
steps 2
number_of_modalities 2
number_of_hidden_layers 3
number_of_max_modspec_hidden_layers 2
batchwise_class_sample 2
endepoch 100
learning_rate 0.002
momentum 0.5
weight_decay 0.0002
architecture_file arch.txt
train_label_file ../data/train_labels.txt
test_label_file ../data/test_labels.txt
output_path output
starting_epoch 0
pretrain_epoch 2
EOF
echo "learning_rate 0.002 0.01" >"$work/grid.txt"

# A sweep directory with a space and a quote in its name: nothing may read it
# as more than one word.
sweep="$work/sweep o'one"
"$bin_dir/zornak" sweep "$work/grid.txt" --config "$work/base/run_configuration.txt" -o "$sweep"
submitted=$("$bin_dir/zornak" sweep slurm "$sweep" --submit --cpus-per-task 1 --mem 100M --time 00:15:00)
echo "$submitted"
job=$(echo "$submitted" | sed -n 's/^submitted array job \([0-9]*\).*/\1/p')
[ -n "$job" ] || { echo "FAILED: no job id"; exit 1; }
job_ended() { [ -z "$(squeue -h -j "$job" 2>/dev/null)" ]; }
if ! wait_until "$job_limit" job_ended; then
  squeue -j "$job"
  show_logs
  echo "FAILED: the array job did not end within $job_limit seconds"
  exit 1
fi

summary=$("$bin_dir/zornak" sweep summary "$sweep")
echo "$summary"
for task in 1 2; do
  [ -f "$sweep/slurm-${job}_$task.out" ] || { ls -la "$sweep"; show_logs; echo "FAILED: no output of task $task"; exit 1; }
done
finished=$(echo "$summary" | grep -c ' finished ' || true)
if [ "$finished" -ne 2 ]; then
  cat "$sweep"/slurm-*.out
  show_logs
  echo "FAILED: $finished of 2 runs finished"
  exit 1
fi
grep -q '^TrainingTime:' "$sweep/001_learning_rate-0.002/output/accuracy.ods"
grep -q '^TrainingTime:' "$sweep/002_learning_rate-0.01/output/accuracy.ods"
echo "Slurm sweep passed"

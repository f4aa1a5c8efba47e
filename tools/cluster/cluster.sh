#!/bin/bash
# A Slurm cluster and three SSH hosts on this machine, for screen_file() on
# real schedulers: one network namespace per host on a bridge of its own (no
# default route, no NAT, no forwarding: nothing leaves the bridge), munge,
# slurmctld, three slurmd (4 CPUs each) and one sshd per node. Runs an R
# script against it, then tears everything down whatever happened: every
# process it started is ended by its PID, the namespaces and the bridge are
# deleted.
#
# Usage (as root): tools/cluster/cluster.sh SCRIPT.R LIB [ARGS...]
#   SCRIPT.R runs on the host with cwd = the repository and these variables:
#   VANTREL_LIB (the library to load Vantrel from, in-process only),
#   SLURM_CONF, VANTREL_CLUSTER_SSH (ssh client config), VANTREL_CLUSTER_HOSTS,
#   VANTREL_CLUSTER_ROOT (a scratch folder every host sees) and
#   VANTREL_CLUSTER_HOLDERS ("node1:PID ..." of the processes holding each
#   host's namespaces, for nsenter).
# Exit status: the script's; 77 when the machine cannot host the cluster
# (not root, no network namespaces, a daemon missing), with the reason.
set -eu
script=$1
lib=$2
shift 2
repo=$(cd "$(dirname "$0")/../.." && pwd)

skip() { echo "cluster: skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces, daemons)"
for cmd in ip nsenter unshare munged mungekey slurmctld slurmd sbatch sinfo sshd ssh ssh-keygen; do
  command -v "$cmd" > /dev/null || skip "$cmd is missing (apt-get install slurmd slurmctld slurm-client munge openssh-server)"
done

# Names and addresses of this run; another run on the machine takes others.
tag=vtc$$
net=${VANTREL_CLUSTER_NET:-10.77.$(( $$ % 200 + 20 ))}
bridge=${tag}br
root=$(mktemp -d /tmp/vantrel-cluster.XXXXXX)
chmod 755 "$root"
pids=""           # every process started, ended by PID at the end
namespaces=""
made_run_sshd=""

teardown() {
  status=$?
  trap - EXIT INT TERM
  # Jobs first, so that no job step outlives its slurmd.
  if [ -n "${SLURM_CONF:-}" ] && [ -n "$(squeue -h -o %i 2> /dev/null)" ]; then
    scancel --full $(squeue -h -o %i) 2> /dev/null || true
    i=0
    while [ -n "$(squeue -h -o %i 2> /dev/null)" ] && [ $i -lt 50 ]; do sleep 0.2; i=$((i + 1)); done
  fi
  for pid in $pids; do kill "$pid" 2> /dev/null || true; done
  # Then wait for each (slurmd ends its job steps first), at most 10 s.
  for pid in $pids; do
    i=0
    while kill -0 "$pid" 2> /dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    kill -9 "$pid" 2> /dev/null || true
  done
  for ns in $namespaces; do ip netns delete "$ns" 2> /dev/null || true; done
  ip link delete "$bridge" 2> /dev/null || true
  [ -n "$made_run_sshd" ] && rmdir /run/sshd 2> /dev/null || true
  rm -rf "$root"
  echo "cluster: torn down"
  exit $status
}
trap teardown EXIT
trap 'exit 130' INT TERM

ip netns add "${tag}probe" 2> /dev/null || skip "ip netns add does not work here"
ip netns delete "${tag}probe"

# The bridge, with the host's address on it.
ip link add "$bridge" type bridge
ip addr add "$net.1/24" dev "$bridge"
ip link set "$bridge" up

# One host: a namespace with a veth into the bridge, and a holder process
# whose own UTS and mount namespaces give it the host name (`ip netns exec`
# remounts /sys, which slurmd's cgroup check refuses).
holders=""
add_host() {
  name=$1 addr=$2 ns=${tag}$1
  ip netns add "$ns"
  namespaces="$namespaces $ns"
  ip link add "${tag}$1h" type veth peer name "${tag}$1n"
  ip link set "${tag}$1n" netns "$ns"
  ip link set "${tag}$1h" master "$bridge" up
  ip -n "$ns" addr add "$addr/24" dev "${tag}$1n"
  ip -n "$ns" link set "${tag}$1n" up
  ip -n "$ns" link set lo up
  nsenter --net=/run/netns/"$ns" unshare --uts --mount --propagation slave \
    sh -c "hostname $name; exec sleep 100000" &
  pid=$!
  pids="$pids $pid"
  holders="$holders $name:$pid"
  eval "holder_$name=$pid"
}
add_host ctl "$net.2"
for i in 1 2 3; do add_host "node$i" "$net.1$i"; done
sleep 0.3
holder() { eval "echo \$holder_$1"; }
echo "cluster: bridge $bridge on $net.0/24, hosts ctl node1 node2 node3"

# munge: one daemon, its own key and socket; every host reaches it through
# the file system they share.
mungekey --create --keyfile="$root/munge.key" > /dev/null
chmod 600 "$root/munge.key"
munged -F --force --key-file="$root/munge.key" --socket="$root/munge.sock" \
  --pid-file="$root/munged.pid" --log-file="$root/munged.log" --seed-file="$root/munged.seed" > "$root/munged.out" 2>&1 &
pids="$pids $!"

mkdir -p "$root/slurm/state" "$root/slurm/log"
cat > "$root/slurm.conf" <<EOF
ClusterName=vantrel
SlurmctldHost=ctl($net.2)
SlurmUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$root/munge.sock
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
JobAcctGatherType=jobacct_gather/none
MpiDefault=none
ReturnToService=2
StateSaveLocation=$root/slurm/state
SlurmdSpoolDir=$root/slurm/spool-%n
SlurmctldPidFile=$root/slurm/slurmctld.pid
SlurmdPidFile=$root/slurm/slurmd-%n.pid
SlurmctldLogFile=$root/slurm/log/slurmctld.log
SlurmdLogFile=$root/slurm/log/slurmd-%n.log
NodeName=node1 NodeAddr=$net.11 NodeHostname=node1 CPUs=4 RealMemory=6000
NodeName=node2 NodeAddr=$net.12 NodeHostname=node2 CPUs=4 RealMemory=6000
NodeName=node3 NodeAddr=$net.13 NodeHostname=node3 CPUs=4 RealMemory=6000
PartitionName=main Nodes=node1,node2,node3 Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF="$root/slurm.conf"
for i in 1 2 3; do mkdir -p "$root/slurm/spool-node$i"; done
nsenter -t "$(holder ctl)" -n -u -m -- slurmctld -D -c -f "$SLURM_CONF" > "$root/slurm/log/slurmctld.out" 2>&1 &
pids="$pids $!"
for i in 1 2 3; do
  nsenter -t "$(holder node$i)" -n -u -m -- slurmd -D -N "node$i" -f "$SLURM_CONF" > "$root/slurm/log/slurmd-node$i.out" 2>&1 &
  pids="$pids $!"
done

# sshd on each node: key login as root, its own host key, nothing else.
[ -d /run/sshd ] || { mkdir -p /run/sshd && made_run_sshd=1; }
ssh-keygen -q -t ed25519 -N "" -f "$root/host_key"
ssh-keygen -q -t ed25519 -N "" -f "$root/id"
cp "$root/id.pub" "$root/authorized_keys"
: > "$root/known_hosts"
: > "$root/ssh_config"
for i in 1 2 3; do
  cat > "$root/sshd_node$i" <<EOF
ListenAddress $net.1$i
HostKey $root/host_key
PidFile $root/sshd-node$i.pid
AuthorizedKeysFile $root/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AcceptEnv LANG LC_*
EOF
  nsenter -t "$(holder node$i)" -n -u -m -- /usr/sbin/sshd -D -e -f "$root/sshd_node$i" > "$root/sshd-node$i.log" 2>&1 &
  pids="$pids $!"
  echo "$net.1$i $(cut -d' ' -f1,2 "$root/host_key.pub")" >> "$root/known_hosts"
  cat >> "$root/ssh_config" <<EOF
Host node$i
  HostName $net.1$i
  User root
  IdentityFile $root/id
  IdentitiesOnly yes
  UserKnownHostsFile $root/known_hosts
  StrictHostKeyChecking yes
  BatchMode yes
  ConnectTimeout 10
EOF
done

# Ready: every node idle in Slurm, every sshd answering.
for i in $(seq 1 60); do
  idle=$(sinfo -h -N -o '%N %T' 2> /dev/null | grep -c ' idle$' || true)
  [ "$idle" -eq 3 ] && break
  sleep 0.5
done
[ "$idle" -eq 3 ] || { sinfo -N -l || true; tail -20 "$root"/slurm/log/*; echo "cluster: slurm did not come up"; exit 1; }
for i in 1 2 3; do
  for t in $(seq 1 20); do
    ssh -F "$root/ssh_config" "node$i" true 2> /dev/null && break
    sleep 0.3
  done
  [ "$(ssh -F "$root/ssh_config" "node$i" hostname)" = "node$i" ] ||
    { cat "$root/sshd-node$i.log"; echo "cluster: sshd on node$i does not answer"; exit 1; }
done
echo "cluster: slurm ($(sinfo -h -o '%D nodes, %c CPUs each')) and sshd on node1..node3 up"

mkdir -p "$root/shared"
export VANTREL_LIB="$lib" VANTREL_CLUSTER_SSH="$root/ssh_config" VANTREL_CLUSTER_ROOT="$root/shared" \
  VANTREL_CLUSTER_HOSTS="node1 node2 node3" VANTREL_CLUSTER_HOLDERS="${holders# }"
unset R_LIBS R_LIBS_USER
cd "$repo"
set +e
# A hung run must not hold the machine (or CI): 8 minutes at most.
timeout "${VANTREL_CLUSTER_TIMEOUT:-480}" Rscript "$script" "$@"
rc=$?
set -e
[ $rc -ne 124 ] || echo "cluster: $script did not end within ${VANTREL_CLUSTER_TIMEOUT:-480} s"
[ $rc -eq 0 ] || { echo "cluster: $script failed ($rc); slurmctld log:"; tail -20 "$root/slurm/log/slurmctld.log" 2> /dev/null; }
exit $rc

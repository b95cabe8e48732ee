# Sourced by the tests that need a real systemd: a throwaway systemd booted as PID 1 of a systemd-nspawn container
# whose root is a copy-on-write overlay of this machine's /, with an empty /etc/systemd/system.
# Every mount lives in a private mount namespace and the container gets a cgroup of its own, so
# the machine's systemd, /run, units and dpkg database are never touched: whatever is installed
# inside lands in the overlay's upper layer, a tmpfs that goes with the container.
#
#   container_boot [NSPAWN-ARGUMENT...]   boots it (exits 77 with the reason if it cannot)
#   inside [VAR=value...] COMMAND...      runs a command inside, as root, in a clean environment
#   The container is powered off and its state removed when the script exits.

skip() { echo "SKIPPED: $*"; exit 77; }

container_requirements() {
    local tool
    [[ $(id -u) == 0 ]] || skip "needs root to boot a container"
    for tool in systemd-nspawn nsenter unshare setpriv; do
        command -v "$tool" >/dev/null || skip "$tool is not installed (systemd-nspawn: Debian package systemd-container)"
    done
}

container_state=$(mktemp -d /var/tmp/vantrel-container-XXXXXX)
container_name=vantrel-$(basename "$container_state" | tr -dc 'a-zA-Z0-9' | tail -c 6)
if [[ $(stat -fc %T /sys/fs/cgroup) == cgroup2fs ]]; then
    container_cgroups=("/sys/fs/cgroup/$container_name")
else
    container_cgroups=("/sys/fs/cgroup/unified/$container_name" "/sys/fs/cgroup/systemd/$container_name")
fi

nspawn_pid() {
    local pid
    pid=$(cat "$container_state/nspawn.pid" 2>/dev/null) || return 1
    [[ $(cat "/proc/$pid/comm" 2>/dev/null) == systemd-nspawn ]] && echo "$pid"
}
container_init() {
    local pid
    pid=$(nspawn_pid) && pgrep -P "$pid" -x systemd
}

inside() {
    local init
    init=$(container_init) || { echo "container is not running" >&2; return 125; }
    nsenter -t "$init" -a env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        LANG=C.UTF-8 "$@"
}

container_teardown() {
    local pid init cgroup
    if pid=$(nspawn_pid); then
        init=$(pgrep -P "$pid" -x systemd) && kill -s RTMIN+4 "$init"   # asks systemd to power off
        for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
    # A hung power-off, or an nspawn that died while the container's PID 1 lives on.
    for cgroup in "${container_cgroups[@]}"; do
        if [[ -e $cgroup/cgroup.kill && -n $(find "$cgroup" -name cgroup.procs -exec cat {} + 2>/dev/null) ]]; then
            echo 1 >"$cgroup/cgroup.kill"
        fi
    done
    for cgroup in "${container_cgroups[@]}"; do
        for _ in $(seq 50); do
            [[ -d $cgroup ]] || break
            find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null && break
            sleep 0.1
        done
    done
    rm -rf "$container_state"
}
trap container_teardown EXIT

container_boot() {
    local cgroup status
    for cgroup in "${container_cgroups[@]}"; do mkdir -p "$cgroup" || skip "cannot create cgroup $cgroup"; done
    mkdir -p "$container_state/mnt"
    (
        # nspawn --keep-unit places the container below the launcher's own cgroup.
        for cgroup in "${container_cgroups[@]}"; do echo "$BASHPID" >"$cgroup/cgroup.procs"; done
        echo "$BASHPID" >"$container_state/nspawn.pid"
        export container_state container_name
        exec unshare --mount --propagation private -- bash -ec '
            mount -t tmpfs -o mode=0755,size=2g vantrel-test "$container_state/mnt"
            mkdir "$container_state/mnt/upper" "$container_state/mnt/work" "$container_state/mnt/root"
            mount -t overlay vantrel-test \
                -o "lowerdir=/,upperdir=$container_state/mnt/upper,workdir=$container_state/mnt/work" \
                "$container_state/mnt/root"
            # nspawn keeps scratch files in /run/systemd; they must not land on the machine'"'"'s /run.
            mount -t tmpfs -o mode=0755 vantrel-test /run/systemd
            exec systemd-nspawn --directory="$container_state/mnt/root" --boot --register=no --keep-unit \
                --private-network --link-journal=no --console=read-only --machine="$container_name" \
                --tmpfs=/etc/systemd/system:mode=0755 "$@"' container-boot "$@"
    ) </dev/null >"$container_state/console.log" 2>&1 &
    for _ in $(seq 300); do
        sleep 0.1
        container_init >/dev/null || { nspawn_pid >/dev/null || break; continue; }
        status=$(timeout 30 nsenter -t "$(container_init)" -a systemctl is-system-running --wait 2>/dev/null)
        case $status in running | degraded) return 0 ;; esac
    done
    skip "the container did not boot: $(tail -5 "$container_state/console.log" | tr '\n' ' ')"
}

#!/usr/bin/env bash
# container.sh up DIR
# container.sh run DIR [--as ACCOUNT [--seat|--no-seat|--no-session]] [--env K=V]... -- COMMAND...
# container.sh start DIR UNIT [--as ...] [--env K=V]... -- COMMAND...
# container.sh down DIR
#
# A throw-away Linux system for the tests: Debian's own systemd as PID 1 of
# namespaces of its own (PID, mount, network, UTS, IPC, cgroup), on a root
# that is an overlay over a read-only bind of this machine's /, its upper and
# work directories in DIR. The machine's programs and this source tree are
# seen inside at their own paths; what the container writes stays in
# DIR/upper. DIR/share is the same directory inside and out: the tests'
# logs and screenshots.
#
# Never runs systemd (nor anything that enters) with the machine's own root as
# its root: booted in a mere mount namespace, systemd-tmpfiles wipes the
# machine's /tmp and sysusers, journald and sysctl write to its /etc and
# /var. PID 1 and every command that enters (root or not) run with a bounding
# set without the capabilities that reach past the namespaces (DROPPED
# below); /proc/sys is read-only but for net, /sys read-only.
#
# up       boots it and returns once systemd says "running" (or "degraded",
#          whose failed units it prints); DIR/pid holds PID 1 as seen here
# run      runs COMMAND inside: as root by nsenter, or as ACCOUNT through
#          systemd-run, in a PAM login session active on seat0 (--seat, the
#          default), in a login session without a seat (--no-seat), or as a
#          plain service of that account (--no-session); standard input,
#          output and the exit status are COMMAND's
# start    the same, without waiting: COMMAND becomes the transient unit UNIT
#          (its output in the journal, or where COMMAND sends it)
# down     a clean poweroff inside, then its cgroups and layers removed
set -uo pipefail

SELF=$(readlink -f "${BASH_SOURCE[0]}")
DROPPED=-sys_time,-sys_module,-syslog,-audit_read,-audit_write,-audit_control,-sys_rawio,-sys_pacct,-wake_alarm,-block_suspend,-mac_admin,-mac_override
# Units and generators that act on the kernel or on the machine's own
# services, or that the machine's image enables and no test needs.
MASKED_UNITS=(
    systemd-timesyncd.service systemd-sysctl.service procps.service
    systemd-modules-load.service kmod-static-nodes.service
    systemd-binfmt.service proc-sys-fs-binfmt_misc.automount proc-sys-fs-binfmt_misc.mount
    sys-kernel-debug.mount sys-kernel-tracing.mount sys-kernel-config.mount
    sys-fs-fuse-connections.mount dev-hugepages.mount dev-mqueue.mount
    systemd-random-seed.service systemd-pstore.service systemd-journald-audit.socket
    systemd-udevd.service systemd-udevd-control.socket systemd-udevd-kernel.socket
    systemd-udev-trigger.service systemd-udev-settle.service systemd-hwdb-update.service
    getty@tty1.service getty.target console-getty.service serial-getty@.service
    hwclock.service systemd-hostnamed.service systemd-hostnamed.socket
    systemd-firstboot.service systemd-machine-id-commit.service
    systemd-remount-fs.service systemd-fsck-root.service
    e2scrub_reap.service e2scrub_all.timer postgresql.service
    apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer fstrim.timer man-db.timer
    remote-fs.target cryptsetup.target packagekit.service
)
MASKED_GENERATORS=(systemd-sysv-generator systemd-getty-generator systemd-gpt-auto-generator
    systemd-cryptsetup-generator postgresql-generator systemd-hibernate-resume-generator)
CGROUP_BASE=/sys/fs/cgroup/unified/thistlecove-system

die() {
    echo "container.sh: $*" >&2
    exit 1
}

# The container's PID 1, as this machine sees it.
pid1() {
    local pid
    pid=$(cat "$1/pid" 2>/dev/null) || return 1
    [ -n "$pid" ] && [ -d "/proc/$pid" ] &&
        [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = systemd ] && echo "$pid"
}

# enter DIR COMMAND...: COMMAND in every namespace of the container, its root
# and working directory /, with the container's bounding set and a clean
# environment (the caller's is the test's, not the system's).
enter() {
    local dir=$1 pid
    shift
    pid=$(pid1 "$dir") || die "no container runs in $dir"
    setpriv --bounding-set="$DROPPED" -- \
        nsenter --target "$pid" --mount --uts --ipc --net --pid --cgroup --root --wd -- \
        env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        LANG=C.UTF-8 TERM=dumb "$@"
}

# Inside the new namespaces, as their PID 1: the root file system, then
# systemd in this process's place.
stage2() {
    local dir=$1 name=$2 r=$1/root
    set -e
    mount --make-rprivate /
    mkdir -p "$dir/lower" "$r"
    mount --bind / "$dir/lower"
    mount -o remount,bind,ro "$dir/lower"
    mount -t overlay overlay \
        -o "lowerdir=$dir/lower,upperdir=$dir/upper,workdir=$dir/work" "$r"
    mount -t proc -o nosuid,nodev,noexec proc "$r/proc"
    mount --bind "$r/proc/sys" "$r/proc/sys"
    mount -o remount,bind,ro "$r/proc/sys"
    mount --bind "$r/proc/sys/net" "$r/proc/sys/net"
    mount -o remount,bind,rw "$r/proc/sys/net"
    mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$r/sys"
    mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 "$r/sys/fs/cgroup"
    mount -t tmpfs -o mode=755,nosuid,size=16m tmpfs "$r/dev"
    local node
    for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
        IFS=: read -r n major minor <<<"$node"
        mknod -m 666 "$r/dev/$n" c "$major" "$minor"
    done
    mkdir -m 755 "$r/dev/net" "$r/dev/pts"
    mknod -m 666 "$r/dev/net/tun" c 10 200
    mount -t devpts -o newinstance,ptmxmode=0666,mode=620,gid=5,nosuid,noexec devpts "$r/dev/pts"
    ln -s pts/ptmx "$r/dev/ptmx"
    mkdir -m 1777 "$r/dev/shm"
    mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$r/dev/shm"
    ln -s /proc/self/fd "$r/dev/fd"
    ln -s /proc/self/fd/0 "$r/dev/stdin"
    ln -s /proc/self/fd/1 "$r/dev/stdout"
    ln -s /proc/self/fd/2 "$r/dev/stderr"
    # PID 1's console: a log file here (systemd writes its status there).
    touch "$r/dev/console"
    mount --bind "$dir/console.log" "$r/dev/console"
    mount -t tmpfs -o mode=755,nosuid,nodev tmpfs "$r/run"
    mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$r/tmp"
    mount --bind "$dir/share" "$r$dir/share"

    hostname "$name"
    echo "$name" >"$r/etc/hostname"
    od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$r/etc/machine-id"
    echo >>"$r/etc/machine-id"
    printf '127.0.0.1\tlocalhost %s\n::1\tlocalhost ip6-localhost ip6-loopback\n' "$name" >"$r/etc/hosts"
    : >"$r/etc/fstab"
    # Nothing outside answers: the name servers of an unreachable network.
    echo 'nameserver 127.0.0.53' >"$r/etc/resolv.conf"
    mkdir -p "$r/etc/systemd/journald.conf.d" "$r/etc/systemd/system-generators"
    printf '[Journal]\nStorage=volatile\nRuntimeMaxUse=16M\n' >"$r/etc/systemd/journald.conf.d/volatile.conf"
    local unit
    for unit in "${MASKED_UNITS[@]}"; do
        rm -f "$r/etc/systemd/system/$unit"
        ln -s /dev/null "$r/etc/systemd/system/$unit"
    done
    for unit in "${MASKED_GENERATORS[@]}"; do
        ln -sfn /dev/null "$r/etc/systemd/system-generators/$unit"
    done
    # The machine's image forbids maintainer scripts to start or stop
    # services (a container image's policy-rc.d); a real system has none.
    rm -f "$r/usr/sbin/policy-rc.d"

    cd "$r"
    mkdir -p .oldroot
    pivot_root . .oldroot
    umount -l /.oldroot
    rmdir /.oldroot
    set +e
    exec env -i container=thistlecove-test TERM=dumb \
        setpriv --bounding-set="$DROPPED" -- /lib/systemd/systemd --system \
        --log-target=journal --show-status=false </dev/null >/dev/console 2>&1
}

up() {
    local dir=$1 name cg
    [ "$(id -u)" -eq 0 ] || { echo "container.sh: a container needs root" >&2; exit 77; }
    [ -x /lib/systemd/systemd ] || { echo "container.sh: systemd is not installed" >&2; exit 77; }
    [ -f /sys/fs/cgroup/unified/cgroup.procs ] || [ -f /sys/fs/cgroup/cgroup.procs ] ||
        { echo "container.sh: no cgroup2 hierarchy" >&2; exit 77; }
    [ ! -e "$dir" ] || [ -z "$(ls -A "$dir" 2>/dev/null)" ] || die "$dir is not empty"
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd -P)
    # Inside, /tmp and /run are the container's own: DIR/share could not
    # be seen there.
    case $dir/ in
        /tmp/* | /run/* | /dev/* | /proc/* | /sys/*) die "$dir: a container's directory cannot be under /tmp, /run, /dev, /proc or /sys" ;;
    esac
    mkdir -p "$dir/upper" "$dir/work" "$dir/share"
    chmod 755 "$dir/share"
    : >"$dir/console.log"
    # Short, unique among parallel tests, and a valid host name.
    name=tc-$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
    echo "$name" >"$dir/name"
    if [ -f /sys/fs/cgroup/unified/cgroup.procs ]; then
        cg=$CGROUP_BASE/$name
    else
        cg=/sys/fs/cgroup/thistlecove-system/$name
    fi
    mkdir -p "$cg"
    echo "$cg" >"$dir/cgroup"
    # The namespaces' root cgroup is CG: the process moves there first.
    setsid bash -c 'echo $$ >"$1/cgroup.procs" && exec unshare --pid --fork --mount \
        --propagation private --net --uts --ipc --cgroup -- bash "$2" stage2 "$3" "$4"' \
        _ "$cg" "$SELF" "$dir" "$name" </dev/null >"$dir/boot.log" 2>&1 &
    local pid= i
    for i in $(seq 200); do
        pid=$(cat "$cg/cgroup.procs" 2>/dev/null | while read -r p; do
            [ "$(cat "/proc/$p/comm" 2>/dev/null)" = systemd ] && echo "$p"; done | head -n 1)
        [ -z "$pid" ] && [ -d "$cg/init.scope" ] && pid=$(head -n 1 "$cg/init.scope/cgroup.procs")
        [ -n "$pid" ] && break
        sleep 0.05
    done
    if [ -z "$pid" ]; then
        cat "$dir/boot.log" >&2
        rmdir "$cg" 2>/dev/null
        die "systemd did not start (see $dir/boot.log)"
    fi
    echo "$pid" >"$dir/pid"
    # systemctl needs the manager's private socket, made a moment after start.
    for i in $(seq 200); do
        [ -S "/proc/$pid/root/run/systemd/private" ] && break
        [ -d "/proc/$pid" ] || break
        sleep 0.02
    done
    local state
    state=$(timeout 60 "$SELF" run "$dir" -- systemctl is-system-running --wait 2>&1)
    case $state in
        running) ;;
        degraded)
            echo "container.sh: $name is degraded:" >&2
            "$SELF" run "$dir" -- systemctl --failed --no-legend >&2
            ;;
        *)
            echo "container.sh: $name did not come up: $state" >&2
            tail -n 40 "$dir/console.log" >&2
            down "$dir"
            exit 1
            ;;
    esac
}

# run/start DIR [UNIT] OPTIONS -- COMMAND...
as_account() {
    local mode=$1 dir=$2 unit=$3
    shift 3
    local account= session=seat envs=()
    while [ $# -gt 0 ]; do
        case $1 in
            --as) account=$2; shift 2 ;;
            --seat) session=seat; shift ;;
            --no-seat) session=no-seat; shift ;;
            --no-session) session=none; shift ;;
            --env) envs+=("$2"); shift 2 ;;
            --) shift; break ;;
            *) die "unknown option $1" ;;
        esac
    done
    [ $# -gt 0 ] || die "no command"
    if [ -z "$account" ] && [ "$mode" = run ]; then
        [ ${#envs[@]} -eq 0 ] || set -- env "${envs[@]}" "$@"
        enter "$dir" "$@"
        return
    fi
    # The description is what the journal names the unit by: the program
    # alone, never its arguments (a test's may carry a private key).
    local args=(--quiet --collect "--description=${1##*/}")
    if [ "$mode" = run ]; then
        args+=(--pipe --wait)
    else
        args+=(--unit="$unit")
    fi
    if [ -n "$account" ]; then
        args+=(-p "User=$account")
        case $session in
            seat) args+=(-p PAMName=login -E XDG_SEAT=seat0 -E XDG_SESSION_TYPE=x11 -E XDG_SESSION_CLASS=user) ;;
            no-seat) args+=(-p PAMName=login -E XDG_SESSION_CLASS=user) ;;
        esac
    fi
    local e cmd=()
    for e in "${envs[@]}"; do args+=(-E "$e"); done
    # The manager expands $NAME in a command line: each $ written as $$.
    for e in "$@"; do cmd+=("${e//\$/\$\$}"); done
    enter "$dir" systemd-run "${args[@]}" -- "${cmd[@]}"
}

down() {
    local dir=$1 pid cg i
    pid=$(pid1 "$dir")
    if [ -n "$pid" ]; then
        enter "$dir" systemctl poweroff --no-block >/dev/null 2>&1
        for i in $(seq 200); do
            [ -d "/proc/$pid" ] || break
            sleep 0.05
        done
        if [ -d "/proc/$pid" ]; then
            echo "container.sh: $(cat "$dir/name") did not power off in 10 s; killed" >&2
            kill -KILL "$pid"
            for i in $(seq 100); do [ -d "/proc/$pid" ] || break; sleep 0.05; done
        fi
    fi
    cg=$(cat "$dir/cgroup" 2>/dev/null)
    if [ -n "$cg" ] && [ -d "$cg" ]; then
        for i in $(seq 100); do
            find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null
            [ -d "$cg" ] || break
            sleep 0.05
        done
        [ ! -d "$cg" ] || echo "container.sh: cgroup $cg is still in use" >&2
    fi
    rmdir "$CGROUP_BASE" 2>/dev/null
    rm -rf --one-file-system "$dir/upper" "$dir/work" "$dir/lower" "$dir/root"
    rm -f "$dir/pid"
}

[ $# -ge 2 ] || die "usage: $0 up|run|start|down DIR ..."
verb=$1
dir=$2
shift 2
case $verb in
    stage2) stage2 "$dir" "$@" ;;
    up) up "$dir" ;;
    run) as_account run "$dir" "" "$@" ;;
    start)
        unit=$1
        shift
        as_account start "$dir" "$unit" "$@"
        ;;
    down) down "$dir" ;;
    *) die "unknown verb $verb" ;;
esac

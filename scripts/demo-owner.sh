# Sourced by the demo and the runner bench, as root inside a private mount namespace of their own:
# the helper served as the demo owner's, and everything it needs, without touching the machine.
#
#   owner_namespace OWNER HELPER   gives the namespace its own /run; gives OWNER an account that
#                                  exists only in the namespace (a session bus wants a name for
#                                  its user); registers HELPER for OWNER as `helper install`
#                                  writes the unit, so the desktop app finds the helper registered
#                                  for its user (systemd itself is out of reach from here: the app
#                                  then judges by the helper's socket and its answers)
#   owner_helper_start OWNER HELPER LOG
#                                  starts the helper for OWNER as systemd would (root, group
#                                  OWNER) and waits for its socket; its process ID in $helper_pid

owner_namespace() {
    local owner=$1 helper=$2
    mount -t tmpfs -o mode=0755 tmpfs /run
    mkdir -p /run/vantrel /run/demo
    { cat /etc/passwd; echo "vantreldemo:x:$owner:$owner:Vantrel demo owner:/run/demo-home:/bin/sh"; } >/run/demo/passwd
    { cat /etc/group; echo "vantreldemo:x:$owner:"; } >/run/demo/group
    mount --bind /run/demo/passwd /etc/passwd
    mount --bind /run/demo/group /etc/group
    mount -t tmpfs -o mode=0755 tmpfs /etc/systemd/system
    printf '[Service]\nExecStart="%s"\nEnvironment=QUORVEX_HELPER_OWNER_UID=%s\n' "$helper" "$owner" \
        >/etc/systemd/system/vantrel-helper.service
}

owner_helper_start() {
    local owner=$1 helper=$2 log=$3
    QUORVEX_HELPER_OWNER_UID=$owner QUORVEX_HELPER_OWNER_GID=$owner \
        setpriv --regid "$owner" --clear-groups "$helper" >"$log" 2>&1 &
    helper_pid=$!
    for _ in $(seq 100); do [[ -S /run/vantrel/helper.sock ]] && return 0; sleep 0.05; done
    echo "the helper made no socket: $(tail -3 "$log")" >&2
    return 1
}

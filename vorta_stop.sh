#!/system/bin/sh
# Stops a run of the vorta service cleanly, in one command:
#     vorta_stop.sh [GRACE_SECONDS]
# It asks the run to stop with SIGUSR1, so that the iteration in progress
# ends, the donor is emptied and removed and the record is saved; it waits
# for init.svc.vorta to read "stopped"; and only when the run is still going
# after the grace period (default 30 s) does it have init stop the service
# (ctl.stop), which kills it. Exit status 0 when the run stopped by itself
# or was not running, 1 when init had to stop it.
#
# Run as root by the component that ends idle maintenance; its SELinux
# domain needs to signal the vorta domain and to set ctl.stop.
grace=${1:-30}
case "$grace" in
    '' | *[!0-9]*)
        echo "vorta_stop: the grace period must be a number of seconds" >&2
        exit 2
        ;;
esac

[ "$(getprop init.svc.vorta)" = running ] || exit 0
pid=$(pidof vorta) && kill -USR1 $pid

waited=0
while [ "$(getprop init.svc.vorta)" != stopped ]; do
    if [ "$waited" -ge "$grace" ]; then
        setprop ctl.stop vorta
        exit 1
    fi
    sleep 1
    waited=$((waited + 1))
done
exit 0

# Runs in the 32-bit guest (sh), from the directory holding quorvane.exe,
# Quorvane.dll and the guest's build of mcukeeper: starts the keeper on the
# guest's loopback and walks the 32-bit command-line host (it loads
# Quorvane.dll by name, as host applications do) through registering, looking
# up and unregistering, checking each exit status and the line that tells the
# result. Exit status: the number of steps that went wrong.
failures=0
./mcukeeper --port 0 --port-file /tmp/keeper.port --memory --log-requests >/tmp/keeper.out 2>/tmp/keeper.log &
keeper=$!
for _ in $(seq 100); do
    [ -s /tmp/keeper.port ] && break
    sleep 0.1
done
if [ ! -s /tmp/keeper.port ]; then
    echo "keeper did not start:"
    cat /tmp/keeper.log
    exit 1
fi
port=$(cat /tmp/keeper.port)
head -n 1 /tmp/keeper.out

# step STATUS LINE ARGS...: quorvane.exe ARGS must exit with STATUS and print LINE.
step() {
    want_status=$1 want_line=$2
    shift 2
    echo "\$ quorvane.exe --keeper 127.0.0.1:$port $*"
    wine ./quorvane.exe --keeper "127.0.0.1:$port" "$@" >/tmp/step.out 2>&1
    status=$?
    tr -d '\r' </tmp/step.out >/tmp/step.txt
    sed 's/^/  /' /tmp/step.txt
    if [ "$status" -eq "$want_status" ] && grep -qxF -- "$want_line" /tmp/step.txt; then
        echo "  -> as expected (exit status $status)"
    else
        echo "  -> NOT as expected: wanted exit status $want_status and '$want_line'"
        failures=$((failures + 1))
    fi
}

step 0 "<- ACK_REG_MCU_ENDPOINT" reg node-a
step 0 "<- ACK_REG_MCU_ENDPOINT" reg node-b
step 0 "id: node-a" get node-
step 0 "<- ACK_UNREG_MCU_ENDPOINT" unreg node-a
step 1 "<- NAK_REG_MCU_ENDPOINT: Code (3)" unreg node-a
step 0 "<- ACK_UNREG_MCU_ENDPOINT" unreg node-b
step 1 "<- NAK_GET_MCU_ENDPOINT: Code (4)" get ""

kill -TERM "$keeper"
wait "$keeper"
keeper_status=$?
echo "keeper stopped with status $keeper_status; its log:"
sed 's/^/  /' /tmp/keeper.log
[ "$keeper_status" -eq 0 ] || failures=$((failures + 1))
exit "$failures"

# The viewer's connections stay its own: no process started below it (the web view's processes,
# their sandbox and proxies) holds an internet socket (TCP or UDP) that the viewer holds.
# Sourced by the end-to-end scripts after harness.sh (uses pass/fail).

# The socket inodes that process $1 holds, one a line.
socket_inodes() {
  local fd link
  for fd in /proc/"$1"/fd/*; do
    link=$(readlink "$fd" 2>/dev/null) || continue
    case $link in socket:\[*\]) link=${link#socket:[}; echo "${link%]}" ;; esac
  done | sort -u
}

# Those of them that are TCP or UDP sockets (in the process's own network namespace).
inet_socket_inodes() {
  local known
  known=$(awk 'FNR > 1 { print $10 }' /proc/"$1"/net/tcp /proc/"$1"/net/tcp6 /proc/"$1"/net/udp \
                 /proc/"$1"/net/udp6 2>/dev/null | sort -u)
  [ -n "$known" ] && socket_inodes "$1" | grep -Fx -f <(echo "$known")
}

# Every process below $1, one pid a line.
descendants() {
  local child
  for child in $(pgrep -P "$1"); do
    echo "$child"
    descendants "$child"
  done
}

# check_sockets_stay_with_viewer <what> <viewer pid>
check_sockets_stay_with_viewer() {
  local what=$1 pid=$2 ours children child inode held=""
  ours=$(inet_socket_inodes "$pid")
  if [ -z "$ours" ]; then
    fail "$what: the viewer holds no TCP or UDP socket to look for"
    return
  fi
  children=$(descendants "$pid")
  if [ -z "$children" ]; then
    fail "$what: the viewer has no child process to look at"
    return
  fi
  for child in $children; do
    for inode in $(socket_inodes "$child"); do
      if grep -qx "$inode" <<<"$ours"; then
        held+=" $(cat /proc/"$child"/comm 2>/dev/null)[$child]:socket:[$inode]"
      fi
    done
  done
  if [ -z "$held" ]; then
    pass "$what: no child process of the viewer holds its sockets ($(echo "$children" | wc -l) children)"
  else
    fail "$what: the viewer's sockets are held by its children:$held"
  fi
}

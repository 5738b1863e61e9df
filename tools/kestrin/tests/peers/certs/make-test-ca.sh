#!/usr/bin/env bash
# Makes a throw-away test CA and server certificates with the openssl command line:
#
#   make-test-ca.sh <outdir>
#
# writes into <outdir>:
#   ca.pem                          the test CA (trust anchor for the clients under test)
#   server.pem, server.key          good leaf: DNS:localhost, IP:127.0.0.1, IP:::1
#   expired.pem, expired.key        same names, validity over in 2021
#   wrongname.pem, wrongname.key    DNS:wrong.example only
# Keys are EC P-256 in PKCS#8 PEM. Every leaf has serverAuth. Safe to run again (overwrites).
set -euo pipefail
out=${1:?usage: make-test-ca.sh <outdir>}
mkdir -p "$out"
cd "$out"
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrin-ca.XXXXXX")
trap 'rm -rf "$work"' EXIT

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

key ca.key
openssl req -x509 -new -key ca.key -sha256 -days 3650 -subj "/CN=Kestrin Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out ca.pem 2>/dev/null

# openssl ca: the only CLI path that takes explicit start and end dates (for the expired leaf).
mkdir -p "$work/db"
: > "$work/db/index.txt"
echo 1000 > "$work/db/serial"
cat > "$work/ca.cnf" <<CNF
[ca]
default_ca = test_ca
[test_ca]
dir = $work/db
database = \$dir/index.txt
serial = \$dir/serial
new_certs_dir = $work/db
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = supplied
[leaf_good]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1,IP:::1
[leaf_wrong]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:wrong.example
CNF

leaf() {  # name extensions-section start end
  local name=$1 ext=$2 start=$3 end=$4
  key "$name.key"
  openssl req -new -key "$name.key" -subj "/CN=$name" -out "$work/$name.csr" 2>/dev/null
  openssl ca -batch -config "$work/ca.cnf" -cert ca.pem -keyfile ca.key -extensions "$ext" \
    -startdate "$start" -enddate "$end" -in "$work/$name.csr" -out "$work/$name.full" 2>/dev/null
  openssl x509 -in "$work/$name.full" -out "$name.pem"
}

now_minus_day=$(date -u -d '1 day ago' +%Y%m%d%H%M%SZ)
leaf server leaf_good "$now_minus_day" 20991231235959Z
leaf expired leaf_good 20200101000000Z 20210101000000Z
leaf wrongname leaf_wrong "$now_minus_day" 20991231235959Z
rm -f ca.key

#!/bin/sh
# Remakes the host keys and host certificates of this folder with OpenSSH's ssh-keygen: one
# host key (kept with its private half for a live server), another key for a changed host, a
# trusted and an untrusted authority, and certificates of the host key for 127.0.0.1 that are
# valid, expired, for another name, and signed by the untrusted authority. fingerprints.txt
# has ssh-keygen's SHA256 and MD5 fingerprints of each public key file.
set -e
cd "$(dirname "$0")"
rm -f *.pub host_ed25519 host_ed25519-cert.pub fingerprints.txt
ssh-keygen -q -t ed25519 -N '' -C "host key" -f host_ed25519
ssh-keygen -q -t ed25519 -N '' -C "other host key" -f other_host
ssh-keygen -q -t ed25519 -N '' -C "trusted ca" -f ca
ssh-keygen -q -t ed25519 -N '' -C "untrusted ca" -f untrusted_ca
cert() {
    cp host_ed25519.pub work.pub
    ssh-keygen -q "$@" work.pub
    mv work-cert.pub "$out"
    rm -f work.pub
}
out=cert_valid.pub cert -s ca -h -I id -n 127.0.0.1
out=cert_expired.pub cert -s ca -h -I id -n 127.0.0.1 -V 20200101:20200102
out=cert_principal.pub cert -s ca -h -I id -n other.example
out=cert_untrusted.pub cert -s untrusted_ca -h -I id -n 127.0.0.1
rm -f other_host ca untrusted_ca
for f in *.pub; do
    sha=$(ssh-keygen -lf "$f" | cut -d' ' -f2)
    md5=$(ssh-keygen -E md5 -lf "$f" | cut -d' ' -f2)
    echo "$f $sha $md5" >> fingerprints.txt
done

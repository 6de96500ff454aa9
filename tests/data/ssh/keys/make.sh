#!/bin/sh
# Remakes the key files of this folder with OpenSSH's ssh-keygen and records its fingerprints:
# fingerprints.txt has one line per public key file: name, bits, SHA256 and MD5 fingerprint.
set -e
cd "$(dirname "$0")"
rm -f *.pub *.rfc ca_* host_* fingerprints.txt
for row in ed25519:ed25519: ecdsa256:ecdsa:256 ecdsa384:ecdsa:384 ecdsa521:ecdsa:521; do
    name=${row%%:*}; rest=${row#*:}; type=${rest%%:*}; bits=${rest#*:}
    if [ -n "$bits" ]; then
        ssh-keygen -q -t "$type" -b "$bits" -N '' -C "ca $name" -f "ca_$name"
    else
        ssh-keygen -q -t "$type" -N '' -C "ca $name" -f "ca_$name"
    fi
    ssh-keygen -e -f "ca_$name.pub" > "ca_$name.rfc"
done
ssh-keygen -q -t ed25519 -N '' -C "host key" -f host_ed25519
ssh-keygen -q -s ca_ed25519 -h -I host.example -n host.example host_ed25519.pub
rm -f ca_ed25519 ca_ecdsa256 ca_ecdsa384 ca_ecdsa521 host_ed25519
for f in ca_*.pub host_ed25519.pub host_ed25519-cert.pub; do
    sha=$(ssh-keygen -lf "$f" | cut -d' ' -f1,2)
    md5=$(ssh-keygen -E md5 -lf "$f" | cut -d' ' -f2)
    echo "$f $sha $md5" >> fingerprints.txt
done

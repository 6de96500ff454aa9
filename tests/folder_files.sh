#!/usr/bin/env bash
# Records a folder's file list (names, kinds, sizes, modification times, the folder's own
# included), or fails when the folder no longer matches the recorded list.
# Usage: folder_files.sh record|compare FOLDER LIST
set -uo pipefail
mode=$1 folder=$2 list=$3

listing() {
  (cd "$folder" && find . -printf '%p %y %s %T@\n' | LC_ALL=C sort)
}

case $mode in
  record)
    listing >"$list" || exit 1
    ;;
  compare)
    if ! diff -u "$list" <(listing); then
      echo "folder_files: $folder changed while the tests ran" >&2
      exit 1
    fi
    echo "folder_files: $folder unchanged ($(wc -l <"$list") entries)"
    ;;
  *)
    echo "usage: $0 record|compare FOLDER LIST" >&2
    exit 2
    ;;
esac

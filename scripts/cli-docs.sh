#!/usr/bin/env bash
# Writes nimbctl's man page and bash completion from nimbctl's own help, so
# neither can drift from the commands: every command's --help goes verbatim
# into the man page, and the completion offers each command's subcommands
# and options as its help lists them.
#
#   cli-docs.sh <nimbctl> <output directory>
#
# Writes <output directory>/nimbctl.1 and <output directory>/nimbctl.bash.
# The build runs it (cmake/Install.cmake), and tests/scripts/package_test.sh
# runs it again on the packaged nimbctl to compare.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 <nimbctl> <output directory>" >&2
  exit 2
fi
nimbctl=$1
out=$2
mkdir -p -- "$out"

# Help of a command path ("" is nimbctl itself).
help_of() {
  # shellcheck disable=SC2086  # the path is words of commands
  NIMBULON_PLUGIN=/nonexistent "$nimbctl" $1 --help
}
# The subcommands a help text lists.
subcommands() {
  awk '/^Subcommands:$/ {on = 1; next} on && /^$/ {on = 0} on && /^  [a-z]/ {print $1}'
}
# The options a help text lists (long and short names).
options() {
  grep -oE '^  (-[A-Za-z],)?--[a-z0-9-]+' | tr -d ' ' | tr ',' '\n'
}
# The options that take a path (shown with the type PATH).
path_options() {
  grep -oE '^  (-[A-Za-z],)?--[a-z0-9-]+ PATH' | sed 's/ PATH$//; s/^ *//' | tr ',' '\n'
}

# Every command path, depth first, in the order of the help.
paths=("")
i=0
while [ $i -lt ${#paths[@]} ]; do
  p=${paths[$i]}
  for s in $(help_of "$p" | subcommands); do
    paths+=("${p:+$p }$s")
  done
  i=$((i + 1))
done

version=$("$nimbctl" --version | sed 's/^nimbctl //')
top_help=$(help_of "")
global_options=$(printf '%s\n' "$top_help" | options | sort -u | tr '\n' ' ')

# Man text: backslashes doubled, and a line that starts with . or ' kept
# from being read as a request.
man_text() {
  sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/" -e 's/-/\\-/g'
}

{
  echo ".TH NIMBCTL 1 \"\" \"nimbctl $version\" \"User Commands\""
  echo ".SH NAME"
  echo "nimbctl \\- a command-line host for the nimbulon storage-server plug-in"
  echo ".SH SYNOPSIS"
  echo ".B nimbctl"
  printf '%s\n' '[\fIOPTIONS\fR] \fICOMMAND\fR [\fISUBCOMMAND\fR] [\fIARGUMENTS\fR]'
  echo ".SH DESCRIPTION"
  printf '%s\n' 'The help of nimbctl and of each of its commands, as \fBnimbctl\fR [\fICOMMAND\fR] \fB\-\-help\fR prints it.'
  echo ".SS nimbctl"
  echo ".nf"
  printf '%s\n' "$top_help" | man_text
  echo ".fi"
  echo ".SH COMMANDS"
  for p in "${paths[@]:1}"; do
    echo ".SS \"nimbctl $p\""
    echo ".nf"
    help_of "$p" | man_text
    echo ".fi"
  done
  cat <<'MAN'
.SH ENVIRONMENT
.TP
.B NIMBULON_PLUGIN
the plug-in library, as \-\-plugin
.TP
.BR NIMBULON_SERVER ", " NIMBULON_USER ", " NIMBULON_KEY
the server name, the account user name and its key (the key is never shown)
.TP
.B NIMBULON_LOG
the plug-in's log file
.TP
.B NIMBULON_CONFIG_DIR
the configuration directory looked at when no nimbulon.conf (or cacert.pem) lies beside the plug-in
.SH FILES
.TP
.I /usr/lib/<multiarch>/nimbulon/libnimbulon.so
the plug-in, as installed by the package; nimbctl finds it there
.TP
.I /etc/nimbulon/nimbulon.conf
the plug-in's configuration, unless a nimbulon.conf lies beside the plug-in
.TP
.I /etc/nimbulon/cacert.pem
the CA bundle that signs the store's certificate, unless one lies beside the plug-in
.SH SEE ALSO
/usr/share/doc/nimbulon/install.md, /usr/share/doc/nimbulon/nimbctl.md
MAN
} >"$out/nimbctl.1.new"
mv -f -- "$out/nimbctl.1.new" "$out/nimbctl.1"

{
  echo "# bash completion for nimbctl, generated from its help (scripts/cli-docs.sh)."
  echo "_nimbctl_words() {"
  echo "  case \"\$1\" in"
  for p in "${paths[@]}"; do
    h=$(help_of "$p")
    # shellcheck disable=SC2086  # one word per option
    words=$( (printf '%s\n' "$h" | subcommands; printf '%s\n' "$h" | options
      printf '%s\n' $global_options) | awk '!seen[$0]++' | tr '\n' ' ')
    echo "    \"$p\") echo \"${words% }\" ;;"
  done
  echo "  esac"
  echo "}"
  echo "_nimbctl_path_options=\" $( (for p in "${paths[@]}"; do help_of "$p" | path_options; done) | sort -u | tr '\n' ' ')\""
  echo "_nimbctl_commands=\" $(printf '%s\n' "${paths[@]:1}" | tr ' ' '\n' | sort -u | tr '\n' ' ')\""
  cat <<'BASH'
_nimbctl() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} path="" w i words
  if [[ $_nimbctl_path_options == *" $prev "* ]]; then
    COMPREPLY=($(compgen -f -- "$cur"))
    return
  fi
  for ((i = 1; i < COMP_CWORD; i++)); do
    w=${COMP_WORDS[i]}
    if [[ $_nimbctl_commands == *" $w "* ]] && [[ " $(_nimbctl_words "$path") " == *" $w "* ]]; then
      path="${path:+$path }$w"
    fi
  done
  words=$(_nimbctl_words "$path")
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
  else
    COMPREPLY=($(compgen -W "$(printf '%s\n' $words | grep -v '^-')" -- "$cur"))
    [ ${#COMPREPLY[@]} -gt 0 ] || COMPREPLY=($(compgen -f -- "$cur"))
  fi
}
complete -F _nimbctl nimbctl
BASH
} >"$out/nimbctl.bash.new"
mv -f -- "$out/nimbctl.bash.new" "$out/nimbctl.bash"

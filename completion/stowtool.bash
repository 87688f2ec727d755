# bash completion for stowtool.
#
# Verbs and options are read from stowtool's own help, so the completion
# follows the installed program. After FILE~ the entries of the storage's
# directory are offered, read with `stowtool ls` (names with spaces too).

_stowtool_verbs() {
  stowtool --help 2>/dev/null | sed -n '/^Verbs:/,/^$/s/^  \([a-z][a-z]*\) .*/\1/p'
}

_stowtool_options() {
  stowtool "$1" --help 2>/dev/null | grep -oE '(^|[ ,[])--?[a-zA-Z][a-zA-Z-]*' | sed 's/^[ ,[]//' | sort -u
}

_stowtool() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    mapfile -t COMPREPLY < <(compgen -W "$(_stowtool_verbs) --help --version" -- "$cur")
    return
  fi
  local verb=${COMP_WORDS[1]}
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_stowtool_options "$verb")" -- "$cur")
    return
  fi
  # The last '~' that no backslash escapes ends the directory to list.
  local i=0 last=-1 escaped=0
  for ((i = 0; i < ${#cur}; ++i)); do
    if ((escaped)); then escaped=0
    elif [[ ${cur:i:1} == '\' ]]; then escaped=1
    elif [[ ${cur:i:1} == '~' ]]; then last=$i
    fi
  done
  if ((last >= 0)); then
    # Inside a storage: FILE~DIR~partial -> the entries of FILE~DIR, with '~'
    # and '\' in names escaped as an address needs them.
    local directory=${cur:0:last} name
    local names=()
    while IFS= read -r name; do
      [[ -z $name ]] && continue
      name=${name//\~/\\~}
      names+=("$directory~$name")
    done < <(stowtool ls "$directory" 2>/dev/null)
    local candidate
    for candidate in "${names[@]}"; do
      [[ $candidate == "$cur"* ]] && COMPREPLY+=("$candidate")
    done
    compopt -o nospace 2>/dev/null
    return
  fi
  mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  compopt -o filenames 2>/dev/null
}

complete -F _stowtool stowtool

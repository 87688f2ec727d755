# bash completion for stowtool.
#
# Verbs and options are read from stowtool's own help, so the completion
# follows the installed program. After FILE~ the entries of the storage's
# directory are offered, read with `stowtool ls -l`: every name (spaces,
# quotes, control bytes) is inserted quoted for the shell, a directory with a
# trailing '~', and a word begun with a quote is completed inside it.

_stowtool_verbs() {
  stowtool --help 2>/dev/null | sed -n '/^Verbs:/,/^$/s/^  \([a-z][a-z]*\) .*/\1/p'
}

# Options from the usage lines and the lines that describe an option, not
# from prose that names another verb's option.
_stowtool_options() {
  stowtool "$1" --help 2>/dev/null | grep -E '^(Usage:|       stowtool |  +-)' |
    grep -oE '(^|[ ,[])--?[a-zA-Z][a-zA-Z0-9-]*' | sed 's/^[ ,[]//' | sort -u
}

# The word being completed as the shell will pass it: an opening quote
# (' or ") is taken off and what follows is read literally; outside quotes
# a backslash escapes the next character. Sets _stowtool_quote to the quote.
_stowtool_unquote() {
  local word=$1 out='' i c
  _stowtool_quote=''
  if [[ $word == \'* || $word == \"* ]]; then
    _stowtool_quote=${word:0:1}
    word=${word:1}
    [[ $_stowtool_quote == \' ]] && { _stowtool_word=$word; return; }
  fi
  for ((i = 0; i < ${#word}; ++i)); do
    c=${word:i:1}
    if [[ $c == '\' && $((i + 1)) -lt ${#word} ]]; then
      # Inside double quotes only \" \\ \$ \` are escapes.
      if [[ -z $_stowtool_quote || ${word:i+1:1} == [\"\\\$\`] ]]; then
        ((++i))
        c=${word:i:1}
      fi
    fi
    out+=$c
  done
  _stowtool_word=$out
}

# A candidate made ready for the command line: quoted as the word began,
# or escaped with printf %q.
_stowtool_quoted() {
  case $_stowtool_quote in
    \') printf "'%s" "${1//\'/\'\\\'\'}" ;;
    \") local text=${1//\\/\\\\}; text=${text//\"/\\\"}; text=${text//\$/\\\$}; text=${text//\`/\\\`}
        printf '"%s' "$text" ;;
    *) printf '%q' "$1" ;;
  esac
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
  # mount -o takes the mount's options, several joined by commas.
  if [[ $verb == mount && ${COMP_WORDS[COMP_CWORD - 1]} == -o ]]; then
    local done=''
    [[ $cur == *,* ]] && done=${cur%,*},
    mapfile -t COMPREPLY < <(compgen -P "$done" -W "ro rw sync images allow_other commit=" -- "${cur##*,}")
    compopt -o nospace 2>/dev/null
    return
  fi
  local _stowtool_word _stowtool_quote
  _stowtool_unquote "$cur"
  local word=$_stowtool_word
  # The last '~' that no backslash escapes ends the directory to list.
  local i=0 last=-1 escaped=0
  for ((i = 0; i < ${#word}; ++i)); do
    if ((escaped)); then escaped=0
    elif [[ ${word:i:1} == '\' ]]; then escaped=1
    elif [[ ${word:i:1} == '~' ]]; then last=$i
    fi
  done
  if ((last >= 0)); then
    # Inside a storage: FILE~DIR~partial -> the entries of FILE~DIR. ls -l
    # shows a backslash as \\ and a control byte as \xNN: printf %b gives the
    # bytes back; then '\', '~', '*' and '?' are escaped as an address needs
    # them, and a directory ends in '~' so the next name can follow.
    local directory=${word:0:last} line name candidate
    local pattern='^([d-]) +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+ +[^ ]+  (.*)$'
    while IFS= read -r line; do
      [[ $line =~ $pattern ]] || continue
      name=$(printf '%b' "${BASH_REMATCH[2]}"; printf x)
      name=${name%x}
      name=${name//\\/\\\\}
      name=${name//\~/\\~}
      name=${name//\*/\\*}
      name=${name//\?/\\?}
      candidate="$directory~$name"
      [[ ${BASH_REMATCH[1]} == d ]] && candidate+='~'
      [[ $candidate == "$word"* ]] && COMPREPLY+=("$(_stowtool_quoted "$candidate")")
    done < <(stowtool ls -l "$directory" 2>/dev/null)
    compopt -o nospace 2>/dev/null
    return
  fi
  mapfile -t COMPREPLY < <(compgen -f -- "$word")
  compopt -o filenames 2>/dev/null
}

complete -F _stowtool stowtool

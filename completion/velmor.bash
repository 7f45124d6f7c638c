# Bash completion for velmor: commands, options, key paths from the registry, ProgIDs and
# CLSIDs, a class's members for `velmor call`, and file names where a file is wanted. velmor
# itself works out the words (velmor complete). cmake --install puts this file where
# bash-completion finds it; from a checkout, load it with
#   source completion/velmor.bash

_velmor() {
  local IFS=$'\n'
  local reply
  reply=($("${COMP_WORDS[0]}" complete bash "${COMP_LINE:0:COMP_POINT}" "${COMP_WORDS[COMP_CWORD]}" 2>/dev/null)) ||
    return
  case "${reply[0]}" in
    files)
      # The shell's own file-name completion, with its quoting.
      compopt -o default
      COMPREPLY=()
      ;;
    words)
      COMPREPLY=("${reply[@]:1}")
      # A key path that goes on (ends in a backslash) takes no space after it.
      if [[ ${#COMPREPLY[@]} -eq 1 && "${COMPREPLY[0]}" == *\\ ]]; then
        compopt -o nospace
      fi
      ;;
  esac
}

complete -F _velmor velmor

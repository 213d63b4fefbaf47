# bash completion for uptimectl: commands, their options, monitor types and
# statuses, and the ids of the monitors in the storage directory the command
# line names (asked of `uptimectl list --json`, through the daemon while a
# `run` or `serve` holds that directory). Plain bash: it needs nothing from
# the bash-completion package, which loads it on demand when present.

_uptimectl_ids() {
    local -a dir=()
    [[ -n $1 ]] && dir=(--dir "$1")
    "${COMP_WORDS[0]}" "${dir[@]}" list --json 2>/dev/null |
        grep -o '"id":"[0-9a-f-]*"' | cut -d'"' -f4
}

_uptimectl() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=""
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    local commands="add list show delete check history record webhook run serve apply export reload check-config maintenance rebalance"
    local global_options="--dir --help --version"
    local alert_values="--alertmanager --alert-webhook --alert-slack-webhook --alert-header --alert-label"
    alert_values+=" --failures-before-alert --successes-before-resolve --remind-every --alertmanager-repost"
    local alert_options="$alert_values --no-send-resolved"
    local check_values="--timeout --connect-timeout --method --expect-status --body-contains --body-lacks --body-regex"
    check_values+=" --header --max-latency --max-redirects --ca-file --max-body --cert-expiry-warn --cert-expiry-down"
    check_values+=" --record-type --expect --dns-server"
    local check_options="$check_values --no-follow-redirects --no-tls-verify --tls"
    local value_options="--dir --interval --threads --limit --time --latency --listen --label --config --partition --filter --log --monitor --for --reason --depends-on $alert_values $check_values"

    # The command and the positional words after it, stepping over the values
    # of the options that take one.
    local command="" dir="" i word
    local -a positionals=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ " $value_options " == *" $word "* ]]; then
            [[ $word == --dir ]] && dir=${COMP_WORDS[i + 1]}
            ((i++))
        elif [[ $word != -* ]]; then
            if [[ -z $command ]]; then command=$word; else positionals+=("$word"); fi
        fi
    done
    # A leading ~ of the directory is the shell's to expand, not uptimectl's.
    [[ $dir == "~"* ]] && dir=$HOME${dir#\~}

    COMPREPLY=()
    case $prev in
        --config | --ca-file)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return ;;
        --dir)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            return ;;
        --log)
            mapfile -t COMPREPLY < <(compgen -W "results changes none" -- "$cur")
            return ;;
        --method)
            mapfile -t COMPREPLY < <(compgen -W "GET HEAD" -- "$cur")
            return ;;
        --record-type)
            mapfile -t COMPREPLY < <(compgen -W "A AAAA CNAME MX TXT NS" -- "$cur")
            return ;;
        --timeout | --connect-timeout | --expect-status | --body-contains | --body-lacks | --body-regex | --header)
            return ;;
        --max-latency | --max-redirects | --max-body | --cert-expiry-warn | --cert-expiry-down | --expect | --dns-server)
            return ;;
        --interval | --threads | --limit | --time | --latency | --listen | --label | --partition | --filter | --monitor | --for | --reason | --depends-on)
            return ;;
        --alertmanager | --alert-webhook | --alert-slack-webhook | --alert-header | --alert-label)
            return ;;
        --failures-before-alert | --successes-before-resolve | --remind-every | --alertmanager-repost)
            return ;;
    esac

    local options=$global_options values=""
    case $command in
        "") options=$global_options values=$commands ;;
        add) options+=" --interval --until-reload --depends-on $check_options" ;;
        list) options+=" --json --filter --down" ;;
        show) options+=" --json" ;;
        delete) options+=" --keep-data --until-reload" ;;
        check) options+=" --all --threads --json" ;;
        history) options+=" --limit --json" ;;
        record) options+=" --time --latency --reason" ;;
        webhook) options+=" --clear --until-reload" ;;
        run) options+=" --once --threads --log --config --partition $alert_options" ;;
        serve) options+=" --listen --threads --log --label --config --partition $alert_options" ;;
        apply) options+=" --dry-run --until-reload --shards" ;;
        export) options+=" --maintenance --with-secrets" ;;
        reload) ;;
        check-config) options+=" --partition" ;;
        rebalance) options+=" --dry-run" ;;
        maintenance) [[ ${positionals[0]} == add ]] && options+=" --monitor --for --reason" ;;
        *) return ;;
    esac
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
        return
    fi
    case $command:${#positionals[@]} in
        apply:0 | check-config:0)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return ;;
        add:1) values="HTTP TCP_PORT DNS PING" ;;
        delete:0 | show:0 | check:0 | history:0 | record:0) values=$(_uptimectl_ids "$dir") ;;
        record:1) values="up down pending" ;;
        maintenance:0) values="add list end" ;;
    esac
    [[ -n $values ]] && mapfile -t COMPREPLY < <(compgen -W "$values" -- "$cur")
    return 0
}

complete -F _uptimectl uptimectl
